// Keeps the developer tools of every web view out of ordinary reach, with one unlock sequence.
#pragma once

#include "common/result.hpp"
#include "runtime/clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace norvel::shell {

inline constexpr std::string_view devtools_guard_plugin_name = "devtools-guard";

// Key codes as the guard speaks them: letters are their upper-case ASCII codes, F12 is 0x7B.
namespace vk {
inline constexpr std::uint32_t f12 = 0x7B;
inline constexpr std::uint32_t c = 0x43;
inline constexpr std::uint32_t i = 0x49;
inline constexpr std::uint32_t j = 0x4A;
}  // namespace vk

enum class KeyEventKind { KeyDown, KeyUp, SystemKeyDown, SystemKeyUp };

// One key event of a web view, as its toolkit hands it over; every read may fail.
class GuardKeyEvent {
 public:
  virtual ~GuardKeyEvent() = default;
  virtual Result<KeyEventKind> kind() const = 0;
  virtual Result<std::uint32_t> virtual_key() const = 0;
  virtual bool ctrl_held() const = 0;
  virtual bool shift_held() const = 0;
  // Keeps the web view from acting on the key.
  virtual Result<void> set_handled() = 0;
};

// The items of a context menu about to open.
class GuardContextMenu {
 public:
  virtual ~GuardContextMenu() = default;
  virtual Result<std::size_t> count() const = 0;
  virtual Result<std::string> item_name(std::size_t index) const = 0;
  virtual Result<void> remove(std::size_t index) = 0;
};

// The operations of one web view that the guard configures. Called on the main thread only.
class GuardableWebView {
 public:
  virtual ~GuardableWebView() = default;
  virtual std::string label() const = 0;
  // The toolkit's own accelerator keys; false when the web view has no such switch.
  virtual bool offers_browser_accelerator_switch() const = 0;
  virtual Result<void> set_browser_accelerator_keys_enabled(bool enabled) = 0;
  virtual Result<void> on_context_menu(std::function<void(GuardContextMenu&)> handler) = 0;
  // The handler is called with the web view itself, so it needs to hold no reference to it.
  virtual Result<void> on_key(std::function<void(GuardableWebView&, GuardKeyEvent&)> handler) = 0;
  virtual Result<bool> devtools_open() const = 0;
  virtual void open_devtools() = 0;
  virtual void close_devtools() = 0;
};

struct DevToolsGuardSettings {
  // Three letter keys, each pressed with Ctrl, in this order.
  std::array<std::uint32_t, 3> unlock_sequence{0x4B, 0x44, 0x52};  // K, D, R
  std::chrono::milliseconds key_gap{2000};
};

// The unlock sequence of one web view. The first key of a sequence is accepted at any time after
// registration (the clock starts then), each later one within key_gap of the previous.
class UnlockSequence {
 public:
  UnlockSequence(DevToolsGuardSettings settings, runtime::Clock& clock);

  // Blocked: a developer-tools key; Swallow: a key of the sequence; Toggle: its last key.
  enum class Verdict { PassThrough, Blocked, Swallow, Toggle };
  // Decides on a plain key-down.
  Verdict on_key_down(std::uint32_t key, bool ctrl, bool shift);
  std::size_t position() const { return position_; }

 private:
  DevToolsGuardSettings settings_;
  runtime::Clock& clock_;
  std::size_t position_ = 0;
  runtime::Clock::SteadyTime last_;
};

// Removes the inspect entry ("inspectelement" in any ASCII case) and leaves the rest.
void filter_context_menu(GuardContextMenu& menu);

// Configures one web view: accelerator keys off where offered, the context-menu filter and the
// key handler. A failing step leaves the earlier ones in force and is answered.
Result<void> register_accelerator_hook(GuardableWebView& view, DevToolsGuardSettings const& settings,
                                       runtime::Clock& clock);

// The hook every backend calls for each new web view; a web view that cannot be handed out
// stays unguarded with a warning.
void guard_webview(Result<std::shared_ptr<GuardableWebView>> view, DevToolsGuardSettings const& settings = {},
                   runtime::Clock& clock = runtime::system_clock());

}  // namespace norvel::shell
