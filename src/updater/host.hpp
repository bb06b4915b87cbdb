// What the updater needs of the desktop shell, wired at start-up and faked in tests.
#pragma once

#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "runtime/runtime.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace norvel::updater {

class StashedUpdate;

// A new web-view window as the updater asks for it.
struct UpdaterWindowSpec {
  std::string label;
  std::string url;  // a local page with its query
  std::string title;
  std::string user_agent;
  double width = 0;  // logical pixels
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool center = false;
  bool skip_taskbar = false;
};

// The application handle as the updater uses it. Every call may come from any thread; window
// operations are requests to the shell's main loop and fail when the window has gone.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;

  // The asynchronous runtime that runs the schedule and the updater's own tasks.
  virtual runtime::Runtime& runtime() = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  // Asks the window to close, as its own close button would.
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> eval_in_window(std::string_view label, std::string_view script) = 0;
  // Fails when a window of that label exists already.
  virtual Result<void> create_window(UpdaterWindowSpec const& spec) = 0;
  // To the pages of one window.
  virtual Result<void> emit_to(std::string_view label, std::string_view event, common::OrderedJson const& payload) = 0;

  // Runs the shell's exit handling, ends this process and starts the program again from the
  // path it was started from (after an install that path holds the new version). Does not
  // return in the program.
  virtual void restart_app() = 0;

  // The shell's managed state for the found update: the holder, or null when none is managed.
  virtual std::shared_ptr<StashedUpdate> stashed_update() = 0;
  // False when one is managed already; the first one stays.
  virtual bool manage_stashed_update(std::shared_ptr<StashedUpdate> holder) = 0;
  // Whether the main window exists and its page runs (it has subscribed to the host's events).
  virtual bool main_page_loaded() = 0;
};

}  // namespace norvel::updater
