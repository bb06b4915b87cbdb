/*
 * Plays the desktop in memory: windows, tray, dialogs and launches are records that a test can
 * read, and injected events stand for the user. Tasks pass through a queue that run() empties on
 * its own thread until quit(). Two locks divide the state: loop_mu_ guards the queue, the quit
 * state and the held questions, mu_ the windows, the records and the rigged failures. They are not
 * held together, and host calls and answers are made with neither held, since those may call back
 * into this object.
 */
#include "shell/headless/headless_backend.hpp"

#include <spdlog/spdlog.h>

namespace norvel::shell {

using platform::WindowOp;
using platform::WindowProbe;

namespace {

// These names are the keys that fail() takes to rig a window operation, so changing one silently
// disarms the failures set under it.
std::string_view op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Show: return "show";
    case WindowOp::Hide: return "hide";
    case WindowOp::SetFocus: return "set_focus";
    case WindowOp::Minimize: return "minimize";
    case WindowOp::Unminimize: return "unminimize";
    case WindowOp::Maximize: return "maximize";
    case WindowOp::Unmaximize: return "unmaximize";
    case WindowOp::ToggleMaximize: return "toggle_maximize";
    case WindowOp::StartDragging: return "start_dragging";
    case WindowOp::Close: return "close";
    case WindowOp::Destroy: return "destroy";
  }
  return "?";
}

}  // namespace

// Returns the code given to quit(). If quit() came first, the loop does not start and no queued
// task runs.
int HeadlessBackend::run() {
  std::unique_lock lock(loop_mu_);
  running_ = true;
  while (!quit_) {
    // The condition is tested before sleeping, so a task posted before the loop got here is not
    // missed.
    loop_cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
    // Quitting goes ahead of queued work: tasks still waiting are dropped, not run.
    if (quit_) break;
    run_next_task(lock);
  }
  running_ = false;
  ended_ = true;
  // The leftovers are taken out under the lock but destroyed after it is released, because
  // destroying a task can run code that posts again and would block on the same mutex.
  auto left = std::move(tasks_);
  int code = exit_code_;
  lock.unlock();
  left.clear();  // breaks the promises of callers still waiting on the loop
  return code;
}

// Needs the lock held and a task in the queue, and returns with the lock held again. The task runs
// unlocked so that it can itself call post() or quit().
void HeadlessBackend::run_next_task(std::unique_lock<std::mutex>& lock) {
  auto task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  task();
  task = nullptr;  // what the task holds goes before the lock is taken again
  lock.lock();
}

// True means queued, not that the task will run, as a quit can still drop it. After the loop has
// ended the answer is false.
bool HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(loop_mu_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
  }
  loop_cv_.notify_one();
  return true;
}

// The first call decides the exit code; later ones change nothing.
void HeadlessBackend::quit(int exit_code) {
  decltype(open_questions_) open;
  {
    std::lock_guard lock(loop_mu_);
    if (quit_) return;
    quit_ = true;
    exit_code_ = exit_code;
    // Taken in the same locked step that sets quit_, so a question is either held before this and
    // declined here, or open_dialog() sees quit_ and answers it at once. Nobody else can answer it
    // a second time.
    open = std::move(open_questions_);
  }
  // The questions still open are declined, as closing a desktop's dialog declines it.
  for (auto& [request, done] : open) done({});
  loop_cv_.notify_one();
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(loop_mu_);
  return running_;
}

// Rigs an operation to fail with this text until clear_failures() is called. Without a label it
// fails for every window.
void HeadlessBackend::fail(std::string operation, std::string text, std::optional<std::string> label) {
  std::lock_guard lock(mu_);
  failures_.push_back({std::move(operation), std::move(text), std::move(label)});
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

// The first matching entry wins, in the order they were added. Operations that concern no window
// pass an empty label, so a failure rigged for a named window does not touch them.
Result<void> HeadlessBackend::check(std::string_view operation, std::string_view label) const {
  std::lock_guard lock(mu_);
  for (auto const& f : failures_) {
    if (f.operation == operation && (!f.label || *f.label == label)) return norvel::fail(f.text);
  }
  return ok();
}

Result<void> HeadlessBackend::create_window(platform::WindowSpec const& spec) {
  if (auto failed = check("create_window", spec.label); !failed) return failed;
  {
    std::lock_guard lock(mu_);
    if (windows_.count(spec.label)) return norvel::fail("a window labelled `{}` exists already", spec.label);
    WindowState state;
    state.spec = spec;
    state.visible = spec.visible;
    // Stored before the host attaches the page, so anything pushed during the attachment is
    // already recorded.
    windows_.emplace(spec.label, std::move(state));
  }
  // Called unlocked, as the push callback takes mu_ itself. The callback looks the window up by
  // label each time, so a push that arrives after the window is gone is ignored.
  auto attachment = host_->attach_page(spec.label, [this, label = spec.label](std::string const& push) {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.pushes.push_back(push);
  });
  std::lock_guard lock(mu_);
  windows_.at(spec.label).attachment = attachment;
  return ok();
}

// A label that is already gone returns early, so the host hears of each destruction once. The
// record is erased first, and the page is detached before the event goes out.
void HeadlessBackend::destroy_window(std::string const& label) {
  std::uint64_t attachment = 0;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    attachment = it->second.attachment;
    windows_.erase(it);
  }
  host_->detach_page(attachment);
  platform::WindowEvent destroyed{platform::WindowEventKind::Destroyed};
  host_->on_window_event(label, destroyed);
}

Result<void> HeadlessBackend::set_window_size(std::string_view label, double width, double height) {
  if (auto failed = check("set_size", label); !failed) return failed;
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return norvel::fail("window `{}` not found", label);
  // The stored spec holds the current size, not just the one the window was created with.
  it->second.spec.width = width;
  it->second.spec.height = height;
  return ok();
}

Result<void> HeadlessBackend::window_op(std::string_view label, WindowOp op) {
  if (auto failed = check(op_name(op), label); !failed) return failed;
  std::string name(label);
  if (op == WindowOp::Close || op == WindowOp::Destroy) {
    {
      std::lock_guard lock(mu_);
      if (!windows_.count(name)) return norvel::fail("window `{}` not found", name);
    }
    if (op == WindowOp::Close) {
      platform::WindowEvent request{platform::WindowEventKind::CloseRequested};
      // The host may veto the close by setting close_prevented, and the window then stays; that
      // still counts as success. Destroy skips the question.
      host_->on_window_event(name, request);
      if (request.close_prevented) return ok();
    }
    // The host may have destroyed the window while handling the request; the second lookup inside
    // makes this harmless.
    destroy_window(name);
    return ok();
  }
  std::lock_guard lock(mu_);
  auto it = windows_.find(name);
  if (it == windows_.end()) return norvel::fail("window `{}` not found", name);
  auto& w = it->second;
  switch (op) {
    case WindowOp::Show: w.visible = true; break;
    case WindowOp::Hide: w.visible = false; break;
    case WindowOp::SetFocus:
      // Cleared everywhere first, so at most one window has the focus.
      for (auto& [other, state] : windows_) state.focused = false;
      w.focused = true;
      break;
    case WindowOp::Minimize: w.minimized = true; break;
    case WindowOp::Unminimize: w.minimized = false; break;
    case WindowOp::Maximize: w.maximized = true; break;
    case WindowOp::Unmaximize: w.maximized = false; break;
    case WindowOp::ToggleMaximize: w.maximized = !w.maximized; break;
    case WindowOp::StartDragging: ++w.drags; break;
    case WindowOp::Close:
    case WindowOp::Destroy: break;
  }
  return ok();
}

// Reports the flags that window_op() keeps, which are independent: a hidden window can still be
// maximized. Decorated and resizable come from the spec.
Result<bool> HeadlessBackend::window_probe(std::string_view label, WindowProbe probe) {
  if (auto failed = check("probe", label); !failed) return failed.error();
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return norvel::fail("window `{}` not found", label);
  auto const& w = it->second;
  switch (probe) {
    case WindowProbe::Visible: return w.visible;
    case WindowProbe::Minimized: return w.minimized;
    case WindowProbe::Maximized: return w.maximized;
    case WindowProbe::Focused: return w.focused;
    case WindowProbe::Decorated: return w.spec.decorations;
    case WindowProbe::Resizable: return w.spec.resizable;
  }
  return false;
}

Result<void> HeadlessBackend::eval_script(std::string_view label, std::string_view script) {
  if (auto failed = check("eval_script", label); !failed) return failed;
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return norvel::fail("window `{}` not found", label);
  it->second.scripts.emplace_back(script);
  // Windows here have no document to change; the line lets a run of the whole program tell
  // where its windows were sent. Only the program's own scripts come here, never a page's text.
  spdlog::debug("[Shell] window `{}` runs a script: {}", label, script);
  return ok();
}

// Accepts whatever list it is given unless a failure is rigged.
Result<void> HeadlessBackend::validate_menu(std::vector<platform::MenuItemSpec> const&) {
  return check("validate_menu", {});
}

Result<void> HeadlessBackend::create_tray(platform::TraySpec const& spec) {
  if (auto failed = check("create_tray", {}); !failed) return failed;
  std::lock_guard lock(mu_);
  if (tray_) return norvel::fail("a tray icon exists already");
  tray_ = spec;
  return ok();
}

bool HeadlessBackend::tray_host_present() {
  std::lock_guard lock(mu_);
  return tray_host_;
}

// Changes only what tray_host_present() reports; create_tray() does not consult it.
void HeadlessBackend::set_tray_host_present(bool present) {
  std::lock_guard lock(mu_);
  tray_host_ = present;
}

Result<void> HeadlessBackend::set_tray_menu(std::vector<platform::MenuItemSpec> const& items) {
  if (auto failed = check("set_tray_menu", {}); !failed) return failed;
  std::lock_guard lock(mu_);
  if (!tray_) return norvel::fail("no tray icon");
  tray_->menu = items;
  return ok();
}

// Answers come from three places in turn: a queued answer, then a later answer if questions are
// held, then an empty one at once. With one queued answer and holding on, the first Ask takes the
// queued answer and the second stays open. Every request is recorded, however it is answered.
void HeadlessBackend::open_dialog(platform::DialogRequest const& request, platform::DialogDone done) {
  std::optional<platform::DialogAnswer> queued;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(request);
    if (!dialog_answers_.empty()) {
      queued = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  if (queued) return done(std::move(*queued));
  // Only Ask and Confirm can be held; other kinds get their empty answer at once.
  bool const question = request.kind == platform::DialogKind::Ask || request.kind == platform::DialogKind::Confirm;
  {
    std::lock_guard lock(loop_mu_);
    if (question && hold_questions_ && !quit_) {
      open_questions_.emplace_back(request, std::move(done));
      return;
    }
  }
  done({});
}

void HeadlessBackend::hold_questions(bool on) {
  std::lock_guard lock(loop_mu_);
  hold_questions_ = on;
}

// Takes the oldest held question and returns false when there is none. The task holds a copy of
// the callback, so the original can still decline the question if the loop has ended.
bool HeadlessBackend::answer_open_question(bool accepted) {
  platform::DialogDone done;
  {
    std::lock_guard lock(loop_mu_);
    if (open_questions_.empty()) return false;
    done = std::move(open_questions_.front().second);
    open_questions_.pop_front();
  }
  platform::DialogAnswer answer;
  answer.accepted = accepted;
  // Answers reach their askers on the loop, as a desktop's dialog answers do.
  if (!post([done, answer] { done(answer); })) done({});
  return true;
}

std::vector<platform::DialogRequest> HeadlessBackend::open_questions() const {
  std::lock_guard lock(loop_mu_);
  std::vector<platform::DialogRequest> out;
  for (auto const& [request, done] : open_questions_) out.push_back(request);
  return out;
}

// The exit callback runs before this returns, on the caller's thread and without the lock.
Result<void> HeadlessBackend::launch_detached(std::vector<std::string> const& argv, LaunchEnded ended) {
  if (auto failed = check("launch", {}); !failed) return failed;
  int code = 0;
  {
    std::lock_guard lock(mu_);
    launches_.push_back(argv);
    code = launch_exit_code_;
  }
  // A launched program here ends at once, with the exit code the test chose.
  if (ended) ended(code);
  return ok();
}

void HeadlessBackend::end_launches_with(int exit_code) {
  std::lock_guard lock(mu_);
  launch_exit_code_ = exit_code;
}

// Each answer serves one dialog, in the order given, whereas the exit code for launches stays
// until it is changed.
void HeadlessBackend::answer_dialogs_with(platform::DialogAnswer answer) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(answer));
}

// Goes through window_op(), so a rigged "close" failure and the host's veto apply as they do to
// any close. Like the other injections, it does nothing once the loop has ended.
void HeadlessBackend::inject_close_request(std::string label) {
  post([this, label] { (void)window_op(label, WindowOp::Close); });
}

void HeadlessBackend::inject_tray_menu(std::string item_id) {
  post([this, item_id] { host_->on_tray_menu(item_id); });
}

void HeadlessBackend::inject_tray_icon(platform::TrayIconEvent event) {
  post([this, event] { host_->on_tray_icon(event); });
}

void HeadlessBackend::inject_key(std::string label, platform::KeyEvent event) {
  post([this, label, event] { host_->on_key(label, event); });
}

void HeadlessBackend::inject_page_message(std::string label, std::string text, platform::ReplyFn reply) {
  post([this, label, text = std::move(text), reply = std::move(reply)]() mutable {
    platform::PageContext from;
    {
      std::lock_guard lock(mu_);
      // Looked up when the task runs, not when the message was injected. If the window has gone by
      // then, the message is dropped and the reply is not called.
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      from = {it->second.attachment, label, it->second.spec.url, true, true};
    }
    host_->on_page_message(from, std::move(text), std::move(reply));
  });
}

std::string HeadlessBackend::bootstrap_script(std::string const& label) {
  return host_->page_bootstrap_script(label, "headless");
}

// Returns a copy, so the caller reads a snapshot without the lock and later changes do not show in
// it.
std::optional<HeadlessBackend::WindowState> HeadlessBackend::window(std::string const& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto const& [label, w] : windows_) out.push_back(label);
  return out;
}

std::optional<platform::TraySpec> HeadlessBackend::tray() const {
  std::lock_guard lock(mu_);
  return tray_;
}

// Lists every dialog asked for so far, including those already answered; open_questions() has the
// ones still waiting.
std::vector<platform::DialogRequest> HeadlessBackend::dialogs_shown() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<std::vector<std::string>> HeadlessBackend::launches() const {
  std::lock_guard lock(mu_);
  return launches_;
}

}  // namespace norvel::shell
