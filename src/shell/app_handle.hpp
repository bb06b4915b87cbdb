// The handle of the running application: windows, events, managed state, dialogs, opener, loop.
#pragma once

#include "common/result.hpp"
#include "context/app_config.hpp"
#include "common/json_writer.hpp"
#include "context/context.hpp"
#include "platform/shell_backend.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

namespace norvel::shell {

namespace detail {
class AppCore;
}

class Window;

// An event as listeners see it; the payload is JSON text.
struct Event {
  std::string name;
  std::string payload;
};

using EventHandler = std::function<void(Event const&)>;
using ListenerId = std::uint64_t;
using WindowEventHook = std::function<void(Window const&, platform::WindowEvent&)>;

// A page's progress channel: messages go to the page that created it.
class Channel {
 public:
  Channel() = default;
  Channel(std::weak_ptr<detail::AppCore> core, std::uint64_t attachment, std::uint64_t id)
      : core_(std::move(core)), attachment_(attachment), id_(id) {}
  Result<void> send(common::OrderedJson const& message) const;
  std::uint64_t id() const { return id_; }

 private:
  std::weak_ptr<detail::AppCore> core_;
  std::uint64_t attachment_ = 0;
  std::uint64_t id_ = 0;
};

// Native pickers and message boxes. A picker closed without a choice answers nothing. Each call
// waits for the user, so it is made off the main loop; once the program's end has been asked
// for, every dialog still open answers as cancelled (nothing chosen, not accepted) and no new
// one opens. A dialog stays above the window it is asked for, or above main.
class Dialogs {
 public:
  explicit Dialogs(std::shared_ptr<detail::AppCore> core, std::string parent_label = {})
      : core_(std::move(core)), parent_label_(std::move(parent_label)) {}
  std::vector<std::string> pick_folders(std::string title) const;
  std::vector<std::string> pick_files(std::string title) const;
  std::optional<std::string> pick_folder(std::string title) const;
  std::optional<std::string> save_file(std::string title, std::optional<std::string> default_path) const;
  void message(std::string title, std::string text,
               platform::MessageLevel level = platform::MessageLevel::Info) const;
  bool ask(std::string title, std::string text) const;
  bool confirm(std::string title, std::string text) const;

 private:
  platform::DialogAnswer run(platform::DialogRequest request) const;
  std::shared_ptr<detail::AppCore> core_;
  std::string parent_label_;
};

// Opens addresses and folders with the desktop's default handler, through an argument vector.
class Opener {
 public:
  explicit Opener(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  // http, https, mailto and tel addresses only.
  Result<void> open_url(std::string_view url) const;
  // An absolute path of an existing folder or file.
  Result<void> open_path(std::filesystem::path const& path) const;
  // The same for a folder, waiting up to `limit` for the handler's end: one that fails by then
  // (nothing on the desktop handles folders, or it could not show this one) fails this call; one
  // still running is taken to show it. Not on the main loop's thread, which it would hold.
  Result<void> open_folder(std::filesystem::path const& path, std::chrono::milliseconds limit) const;

 private:
  Result<void> launch(std::string target) const;
  std::shared_ptr<detail::AppCore> core_;
};

class AppHandle;

// A reference to the application that does not keep it alive, for listeners and hooks the
// application itself owns.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::optional<AppHandle> lock() const;

 private:
  std::weak_ptr<detail::AppCore> core_;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return core_ != nullptr; }

  context::AppContext const& context() const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<Window> create_window(context::WindowConfig const& config) const;

  // Events go to the program's own listeners and to every page listening for the name; emit_to
  // reaches the pages of one window only.
  Result<void> emit(std::string_view event, common::OrderedJson const& payload) const;
  Result<void> emit_to(std::string_view label, std::string_view event, common::OrderedJson const& payload) const;
  ListenerId listen(std::string event, EventHandler handler) const;
  ListenerId once(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;
  // Whether a page of the window `label` has subscribed to an event, i.e. its script is running.
  bool page_listening(std::string_view label) const;

  template <class T>
  std::shared_ptr<T> state() const;
  // False when a value of this type is managed already; the first one stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_state(std::type_index(typeid(T)), std::move(value));
  }

  // Dialogs above the window `parent_label` (main when empty or not shown).
  Dialogs dialogs(std::string parent_label = {}) const { return Dialogs(core_, std::move(parent_label)); }
  Opener opener() const { return Opener(core_); }
  Channel channel(std::uint64_t attachment, std::uint64_t id) const { return Channel(core_, attachment, id); }

  // The asynchronous runtime that runs the asynchronous commands and the application's tasks.
  runtime::Runtime& runtime() const;
  boost::asio::any_io_executor executor() const;

  bool on_ui_thread() const;
  // Queues a task on the main loop; false when the loop has ended.
  bool post_to_ui(std::function<void()> task) const;
  // Runs f (which answers a Result) on the main loop and waits for its answer.
  template <class F>
  std::invoke_result_t<F&> run_on_ui(F&& f) const;
  // Ends the main loop with this exit code. The first call marks the end as asked for (open
  // dialogs answer as cancelled, the end's hook runs on the calling thread); later ones change
  // nothing.
  void exit(int code) const;
  // Whether the end has been asked for.
  bool ending() const;
  // Whether the desktop can show the tray icon, so that a window hidden to it can be reached.
  bool tray_host_present() const;

  // For page transports: the bootstrap script, the message entry, page attachment and serving.
  std::string page_bootstrap_script(std::string_view label, std::string_view transport,
                                    std::string_view ws_url = {}) const;
  void handle_page_message(platform::PageContext const& from, std::string text, platform::ReplyFn reply) const;
  std::uint64_t attach_page(std::string label, platform::PushFn push) const;
  void detach_page(std::uint64_t attachment) const;
  Result<context::Page> serve_page(std::string_view request_path) const;

  detail::AppCore& core() const { return *core_; }
  WeakAppHandle weak() const { return WeakAppHandle(core_); }

 private:
  std::shared_ptr<void> state_of(std::type_index type) const;
  bool manage_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<detail::AppCore> core_;
};

class Window {
 public:
  Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  std::string const& label() const { return label_; }
  AppHandle const& app() const { return app_; }

  Result<void> show() const { return op(platform::WindowOp::Show); }
  // Logical pixels; the backend keeps it within the monitor's work area.
  Result<void> set_size(double width, double height) const;
  Result<void> hide() const { return op(platform::WindowOp::Hide); }
  Result<void> set_focus() const { return op(platform::WindowOp::SetFocus); }
  Result<void> minimize() const { return op(platform::WindowOp::Minimize); }
  Result<void> unminimize() const { return op(platform::WindowOp::Unminimize); }
  Result<void> maximize() const { return op(platform::WindowOp::Maximize); }
  Result<void> unmaximize() const { return op(platform::WindowOp::Unmaximize); }
  Result<void> toggle_maximize() const { return op(platform::WindowOp::ToggleMaximize); }
  Result<void> start_dragging() const { return op(platform::WindowOp::StartDragging); }
  Result<void> close() const { return op(platform::WindowOp::Close); }
  Result<void> destroy() const { return op(platform::WindowOp::Destroy); }

  Result<bool> is_visible() const { return probe(platform::WindowProbe::Visible); }
  Result<bool> is_minimized() const { return probe(platform::WindowProbe::Minimized); }
  Result<bool> is_maximized() const { return probe(platform::WindowProbe::Maximized); }
  Result<bool> is_focused() const { return probe(platform::WindowProbe::Focused); }
  Result<bool> is_decorated() const { return probe(platform::WindowProbe::Decorated); }
  Result<bool> is_resizable() const { return probe(platform::WindowProbe::Resizable); }

  Result<void> op(platform::WindowOp op) const;
  Result<bool> probe(platform::WindowProbe probe) const;
  // Runs a script of the program's own in the window's top document without waiting for it to
  // end. No page reaches this; never pass it text that came from a page or from outside.
  Result<void> eval_script(std::string_view script) const;

  // Hooks run on the main thread for every event of this window, before the application's hook.
  void on_window_event(WindowEventHook hook) const;
  Result<void> emit(std::string_view event, common::OrderedJson const& payload) const {
    return app_.emit_to(label_, event, payload);
  }

 private:
  AppHandle app_;
  std::string label_;
};

template <class T>
std::shared_ptr<T> AppHandle::state() const {
  return std::static_pointer_cast<T>(state_of(std::type_index(typeid(T))));
}

template <class F>
std::invoke_result_t<F&> AppHandle::run_on_ui(F&& f) const {
  using R = std::invoke_result_t<F&>;
  if (on_ui_thread()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  // The caller waits below, so the task may refer to f; a task that never runs breaks the promise.
  auto* fn = &f;
  if (!post_to_ui([promise, fn] { promise->set_value((*fn)()); })) {
    return R(fail("the event loop is not running"));
  }
  try {
    return future.get();
  } catch (std::future_error const&) {
    return R(fail("the event loop is not running"));
  }
}

}  // namespace norvel::shell
