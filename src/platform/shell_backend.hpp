// The seam between the shell's host core and a desktop toolkit: windows, pages, tray, dialogs, loop.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::platform {

// Everything a backend needs to build one top-level window with its web view.
struct WindowSpec {
  std::string label;
  std::string url;  // a path of the embedded pages ("/", "/mcp.html") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool drag_drop = true;
  std::string user_agent;
  bool always_on_top = false;  // kept above other windows
  bool closable = true;        // offers the system's close command
  bool skip_taskbar = false;   // left out of the taskbar
  // When the page's content process ends, the page is loaded again in the same window instead of
  // leaving the window dead until it is replaced.
  bool reload_when_page_process_ends = false;
};

enum class WindowOp {
  Show,
  Hide,
  SetFocus,
  Minimize,
  Unminimize,
  Maximize,
  Unmaximize,
  ToggleMaximize,
  StartDragging,
  // Asks the window to close: the backend reports CloseRequested and closes only when no hook
  // prevented it.
  Close,
  // Closes at once, without a close request.
  Destroy,
};

enum class WindowProbe { Visible, Minimized, Maximized, Focused, Decorated, Resizable };

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Blurred,
  Resized,
  Moved,
  // Files dragged over the window's page: entering, moving, dropped, or leaving without a drop.
  DragEnter,
  DragOver,
  DragDrop,
  DragLeave,
};

struct WindowEvent {
  WindowEventKind kind;
  // Set by a hook on a CloseRequested event to keep the window alive.
  bool close_prevented = false;
  // Drag events other than DragLeave: the dragged files and the pointer in the page's pixels.
  std::vector<std::string> paths = {};
  double x = 0;
  double y = 0;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct TraySpec {
  RgbaImage icon;
  std::vector<MenuItemSpec> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct KeyEvent {
  std::string key;  // the key's name as the toolkit spells it, e.g. "F12", "i"
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool pressed = true;
};

enum class DialogKind { PickFolders, PickFiles, PickFolder, SaveFile, Message, Ask, Confirm };

// How serious a message box is; the toolkit shows it with the matching icon.
enum class MessageLevel { Info, Warning, Error };

struct DialogRequest {
  DialogKind kind = DialogKind::Message;
  std::string title;
  std::string message;
  std::optional<std::string> default_path;
  std::optional<std::string> parent_label;
  MessageLevel level = MessageLevel::Info;
};

// A cancelled picker answers no paths; a closed question answers accepted = false.
struct DialogAnswer {
  std::vector<std::string> paths;
  bool accepted = false;
};

// Receives a dialog's answer once, on the main thread.
using DialogDone = std::function<void(DialogAnswer)>;

// Who sent a page message: the window, the page's address, whether the page is one of the
// program's own embedded pages, and whether the message came from the top frame.
struct PageContext {
  std::uint64_t attachment = 0;  // from attach_page, so replies and pushes reach the same page
  std::string label;
  std::string url;
  bool local = false;
  bool top_frame = false;
};

// Carries one reply back to the page; may be called from any thread, at most once.
using ReplyFn = std::function<void(std::string reply_json)>;
// Delivers one push (event or channel message) to a page; called on the main thread.
using PushFn = std::function<void(std::string const& push_json)>;

struct ServedPage {
  std::string key;   // the table key that answered
  std::string mime;  // content type
  std::string body;  // decompressed bytes
};

// The host core's side; a backend calls it on the main thread only.
class ShellBackendHost {
 public:
  virtual ~ShellBackendHost() = default;
  virtual void on_window_event(std::string_view label, WindowEvent& event) = 0;
  virtual void on_page_message(PageContext const& from, std::string text, ReplyFn reply) = 0;
  virtual std::uint64_t attach_page(std::string label, PushFn push) = 0;
  virtual void detach_page(std::uint64_t attachment) = 0;
  virtual void on_tray_menu(std::string_view item_id) = 0;
  virtual void on_tray_icon(TrayIconEvent const& event) = 0;
  virtual void on_key(std::string_view label, KeyEvent const& event) = 0;
  virtual Result<ServedPage> serve_page(std::string_view request_path) = 0;
  // The script that defines window.__NORVEL_HOST__ for the top frame of a window's page.
  virtual std::string page_bootstrap_script(std::string_view label, std::string_view transport) = 0;
};

// One desktop toolkit. Every method but post() runs on the main thread.
class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  virtual std::string_view name() const = 0;
  virtual void attach(ShellBackendHost& host) = 0;
  // Runs the main loop until quit(); answers the exit code given to quit().
  virtual int run() = 0;
  // Queues a task for the main loop from any thread; false when the loop has ended, in which
  // case the task is destroyed without running.
  virtual bool post(std::function<void()> task) = 0;
  virtual void quit(int exit_code) = 0;
  // Main thread, once the loop is over: releases the windows, the tray and every other object of
  // the toolkit now, since the backend itself may be destroyed later on another thread (the last
  // holder of the application can be a task the runtime ends). Later posts are refused.
  virtual void close() {}

  virtual Result<void> create_window(WindowSpec const& spec) = 0;
  virtual Result<void> window_op(std::string_view label, WindowOp op) = 0;
  virtual Result<bool> window_probe(std::string_view label, WindowProbe probe) = 0;
  // The window's inner size in logical pixels, no larger than the work area of its monitor.
  virtual Result<void> set_window_size(std::string_view label, double width, double height) = 0;
  // Runs a script of the program's own in the top document of a window's page and does not wait
  // for it to finish. Never for text that came from a page or from outside the program.
  virtual Result<void> eval_script(std::string_view label, std::string_view script) = 0;

  virtual Result<void> validate_menu(std::vector<MenuItemSpec> const& items) = 0;
  virtual Result<void> create_tray(TraySpec const& spec) = 0;
  virtual Result<void> set_tray_menu(std::vector<MenuItemSpec> const& items) = 0;
  // Whether the desktop shows tray icons at all (a host for them runs in the session); without
  // one a hidden window could not be reached again.
  virtual bool tray_host_present() = 0;

  // Shows a dialog and returns at once: no loop of its own runs while it is open, so nothing it
  // waits for can hold up the program's end. `done` gets the user's answer, or the cancel answer
  // (no paths, not accepted) when quit() or close() comes first; quit() closes every open dialog.
  // The dialog stays above the window of `parent_label`, or above main when that names no
  // window that is shown.
  virtual void open_dialog(DialogRequest const& request, DialogDone done) = 0;
  // Starts a program from an argument vector (never through a shell) and does not wait for it;
  // `ended`, when given, learns its exit code (128 + the signal for one ended by a signal) on the
  // backend's loop.
  using LaunchEnded = std::function<void(int exit_code)>;
  virtual Result<void> launch_detached(std::vector<std::string> const& argv, LaunchEnded ended) = 0;
};

}  // namespace norvel::platform
