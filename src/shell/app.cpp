/*
 * Puts the application's public handles in front of one shared AppCore. App builds the core,
 * attaches the backend and runs the loop; AppHandle, Window, Dialogs and Opener forward to that
 * core from whichever thread holds them. Window, dialog and launch work reaches the backend on the
 * loop's thread, through run_on_ui or a posted task. Hooks are to be set before run(), which
 * creates the windows first and leaves the setup hook to the loop. Once an end is requested, new
 * dialogs are answered as cancelled.
 */
#include "shell/app.hpp"

#include "common/url.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/program_start.hpp"
#include "shell/redact.hpp"

#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace norvel::shell {

App::App(context::AppContext context, std::unique_ptr<platform::ShellBackend> backend, runtime::Runtime& runtime,
         runtime::Clock& clock)
    : core_(std::make_shared<detail::AppCore>(std::move(context), std::move(backend), runtime, clock)) {
  // The backend is handed the core that owns it, so this has to wait until the core is fully
  // built.
  core_->backend->attach(*core_);
}

// A handle may outlive the application: a command's task that still holds one is destroyed when
// the runtime shuts down, on one of its threads. The toolkit's objects may only go on this one.
App::~App() { core_->backend->close(); }

bool App::manage_raw(std::type_index type, std::shared_ptr<void> value) {
  return core_->states.manage(type, std::move(value));
}

// The task posted by run() reads this hook when the loop reaches it; one set later is never
// called.
void App::set_setup_hook(SetupHook hook) { core_->setup_hook = std::move(hook); }
void App::set_invoke_handler(InvokeHandler handler) { core_->invoke_handler = std::move(handler); }
void App::set_window_event_hook(WindowEventHook hook) { core_->app_window_hook = std::move(hook); }
void App::set_end_requested_hook(std::function<void(int)> hook) { core_->end_requested_hook = std::move(hook); }

Result<int> App::run() {
  // Recorded first, so window creation and the setup hook already find the loop's thread known.
  core_->ui_thread = std::this_thread::get_id();
  for (auto const& window : core_->context.config.windows) {
    auto created = core_->create_window(window);
    // The first window that fails ends the run before the loop starts, and the setup hook is not
    // called.
    if (!created) return fail("window `{}` could not be created: {}", window.label, created.error().message);
  }
  std::optional<Error> setup_error;
  auto core = core_;
  // The task may hold setup_error by reference because this frame stays in backend->run() while
  // the loop works. The core is held by a shared copy.
  core_->backend->post([core, &setup_error] {
    if (!core->setup_hook) return;
    auto done = core->setup_hook(core->handle());
    if (!done) {
      setup_error = done.error();
      core->backend->quit(101);
    }
  });
  int code = core_->backend->run();
  // The setup error outranks the loop's exit code, so the 101 given to quit is not what the caller
  // receives.
  if (setup_error) return *setup_error;
  return code;
}

// The returned handle shares ownership, so the core stays alive for as long as the caller keeps
// it.
std::optional<AppHandle> WeakAppHandle::lock() const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  return AppHandle(std::move(core));
}

context::AppContext const& AppHandle::context() const { return core_->context; }

// The answer holds only for this moment: the window may close afterwards, which is why Window's
// operations look it up again.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->has_window(label)) return std::nullopt;
  return Window(*this, std::string(label));
}

std::vector<std::string> AppHandle::window_labels() const { return core_->window_labels(); }

Result<Window> AppHandle::create_window(context::WindowConfig const& config) const {
  // The lambda borrows `config` and this handle, so it must not outlive this call.
  auto created = run_on_ui([&] { return core_->create_window(config); });
  if (!created) return created.error();
  return Window(*this, config.label);
}

Result<void> AppHandle::emit(std::string_view event, common::OrderedJson const& payload) const {
  // No label means the event is not aimed at one window; emit_to passes one.
  return core_->emit(std::nullopt, event, payload);
}

Result<void> AppHandle::emit_to(std::string_view label, std::string_view event,
                                common::OrderedJson const& payload) const {
  return core_->emit(std::string(label), event, payload);
}

ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  // listen and once share this registration and differ only in the last flag.
  return core_->listen(std::move(event), std::move(handler), false);
}

ListenerId AppHandle::once(std::string event, EventHandler handler) const {
  return core_->listen(std::move(event), std::move(handler), true);
}

void AppHandle::unlisten(ListenerId id) const { core_->unlisten(id); }

std::shared_ptr<void> AppHandle::state_of(std::type_index type) const { return core_->states.get(type); }

bool AppHandle::manage_state(std::type_index type, std::shared_ptr<void> value) const {
  return core_->states.manage(type, std::move(value));
}

runtime::Runtime& AppHandle::runtime() const { return core_->runtime; }

boost::asio::any_io_executor AppHandle::executor() const { return core_->runtime.executor(); }

bool AppHandle::on_ui_thread() const { return core_->on_ui_thread(); }

bool AppHandle::post_to_ui(std::function<void()> task) const { return core_->backend->post(std::move(task)); }

// The end is marked before the loop is told to quit, so a dialog task still queued sees it and
// opens nothing. Off the loop's thread the quit is posted, with a shared copy of the core that
// keeps it alive until the task has run.
void AppHandle::exit(int code) const {
  core_->request_end(code);
  if (on_ui_thread()) return core_->backend->quit(code);
  auto core = core_;
  if (!core->backend->post([core, code] { core->backend->quit(code); })) {
    // The loop is gone, so nothing else will end the process.
    std::exit(code);
  }
}

bool AppHandle::ending() const { return core_->end_requested(); }

bool AppHandle::tray_host_present() const {
  auto& core = *core_;
  auto present = run_on_ui([&core]() -> Result<bool> { return core.backend->tray_host_present(); });
  // A question that fails counts as yes; only a definite no from the backend gives false.
  return !present || *present;
}

std::string AppHandle::page_bootstrap_script(std::string_view label, std::string_view transport,
                                             std::string_view ws_url) const {
  return core_->bootstrap_script(label, transport, ws_url);
}

void AppHandle::handle_page_message(platform::PageContext const& from, std::string text,
                                    platform::ReplyFn reply) const {
  core_->on_page_message(from, std::move(text), std::move(reply));
}

// The number returned identifies this attachment, not its label, and is what detach_page takes to
// end it.
std::uint64_t AppHandle::attach_page(std::string label, platform::PushFn push) const {
  return core_->attach_page(std::move(label), std::move(push));
}

void AppHandle::detach_page(std::uint64_t attachment) const { core_->detach_page(attachment); }

bool AppHandle::page_listening(std::string_view label) const { return core_->page_listening(label); }

Result<context::Page> AppHandle::serve_page(std::string_view request_path) const {
  return context::serve_page(*core_->context.assets, request_path);
}

Result<void> Window::op(platform::WindowOp op) const {
  auto& core = app_.core();
  return app_.run_on_ui([&]() -> Result<void> {
    // Checked inside the task, on the loop's thread and directly before the operation, because the
    // window may have closed since this Window was obtained.
    if (!core.has_window(label_)) return fail("window `{}` not found", label_);
    return core.backend->window_op(label_, op);
  });
}

Result<void> Window::set_size(double width, double height) const {
  // Written as a negated range test so that NaN is refused too: every comparison with NaN is
  // false, which makes the negation true. Both 1 and 100000 are accepted.
  if (!(width >= 1 && height >= 1 && width <= 100000 && height <= 100000)) return fail("not a window size");
  auto& core = app_.core();
  return app_.run_on_ui([&]() -> Result<void> {
    if (!core.has_window(label_)) return fail("window `{}` not found", label_);
    return core.backend->set_window_size(label_, width, height);
  });
}

// A missing window is an error, which keeps it distinct from a probe answered false.
Result<bool> Window::probe(platform::WindowProbe probe) const {
  auto& core = app_.core();
  return app_.run_on_ui([&]() -> Result<bool> {
    if (!core.has_window(label_)) return fail("window `{}` not found", label_);
    return core.backend->window_probe(label_, probe);
  });
}

Result<void> Window::eval_script(std::string_view script) const {
  auto& core = app_.core();
  return app_.run_on_ui([&]() -> Result<void> {
    if (!core.has_window(label_)) return fail("window `{}` not found", label_);
    return core.backend->eval_script(label_, script);
  });
}

void Window::on_window_event(WindowEventHook hook) const { app_.core().add_window_hook(label_, std::move(hook)); }

Result<void> Channel::send(common::OrderedJson const& message) const {
  // A channel does not keep the application alive; one used after the core is gone gets an error.
  auto core = core_.lock();
  if (!core) return fail("the application has ended");
  return core->send_channel(attachment_, id_, message);
}

// Blocks the calling thread until the loop's dialog delivers its answer. A default-made answer
// stands for a cancel, so callers need no separate error path.
platform::DialogAnswer Dialogs::run(platform::DialogRequest request) const {
  if (core_->end_requested()) return {};
  if (core_->on_ui_thread()) {
    // Waiting here would hold the loop that shows the dialog; nothing of the program asks so.
    spdlog::error("[Main] a dialog was asked for on the main loop and is answered as cancelled: {}", request.title);
    return {};
  }
  // Once this succeeds, leave_dialog has to follow on every way out; the destructor of `waiting`
  // sees to that, also when the post is refused.
  if (!core_->enter_dialog(request.title)) return {};
  struct Waiting {
    detail::AppCore& core;
    ~Waiting() { core.leave_dialog(); }
  } const waiting{*core_};
  // A parent set on this Dialogs object replaces the one in the request.
  if (!parent_label_.empty()) request.parent_label = parent_label_;
  auto answer = std::make_shared<std::promise<platform::DialogAnswer>>();
  auto answered = answer->get_future();
  auto core = core_;
  // A task the loop drops unrun breaks the promise: the end came first, and that is a cancel.
  bool posted = core->backend->post([core, answer, request = std::move(request)] {
    // The end may have been requested after the check at the top and before the loop got here, so
    // it is tested again.
    if (core->end_requested()) return answer->set_value({});
    // The callback may answer only once: a second set_value on the same promise throws.
    core->backend->open_dialog(request, [answer](platform::DialogAnswer a) { answer->set_value(std::move(a)); });
  });
  // With the task refused, nobody would fulfil the promise, so waiting would never finish.
  if (!posted) return {};
  try {
    return answered.get();
  } catch (std::future_error const&) {
    return {};
  }
}

std::vector<std::string> Dialogs::pick_folders(std::string title) const {
  return run({platform::DialogKind::PickFolders, std::move(title), {}, {}, {}}).paths;
}

std::vector<std::string> Dialogs::pick_files(std::string title) const {
  return run({platform::DialogKind::PickFiles, std::move(title), {}, {}, {}}).paths;
}

// An answer without paths, as after a cancel, becomes nullopt; front() on an empty list would be
// undefined.
std::optional<std::string> Dialogs::pick_folder(std::string title) const {
  auto answer = run({platform::DialogKind::PickFolder, std::move(title), {}, {}, {}});
  if (answer.paths.empty()) return std::nullopt;
  return answer.paths.front();
}

std::optional<std::string> Dialogs::save_file(std::string title, std::optional<std::string> default_path) const {
  auto answer = run({platform::DialogKind::SaveFile, std::move(title), {}, std::move(default_path), {}});
  if (answer.paths.empty()) return std::nullopt;
  return answer.paths.front();
}

// The answer is dropped, yet the call still waits until the message has been dealt with.
void Dialogs::message(std::string title, std::string text, platform::MessageLevel level) const {
  run({platform::DialogKind::Message, std::move(title), std::move(text), {}, {}, level});
}

bool Dialogs::ask(std::string title, std::string text) const {
  return run({platform::DialogKind::Ask, std::move(title), std::move(text), {}, {}}).accepted;
}

bool Dialogs::confirm(std::string title, std::string text) const {
  return run({platform::DialogKind::Confirm, std::move(title), std::move(text), {}, {}}).accepted;
}

namespace {

// Matches bytes 0 to 31 and 127. Reading them as unsigned lets the bytes of non-ASCII UTF-8 pass.
bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// Only web, mail and telephone addresses go on to the desktop's handler; a `file` address, for
// example, is refused. Log and error text carry the redacted form, while the handler receives the
// address as given.
Result<void> Opener::open_url(std::string_view url) const {
  auto parsed = common::parse_uri(url);
  if (!parsed || has_control(url)) return fail("not a URL: {}", redact_url(url));
  auto scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
    return fail("refusing to open a `{}` address", std::string_view(scheme));
  }
  spdlog::info("[Main] opening {}", redact_url(url));
  return launch(std::string(url));
}

Result<void> Opener::open_path(std::filesystem::path const& path) const {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is treated as
  // missing.
  if (!path.is_absolute() || !std::filesystem::exists(path, ec) || has_control(path.native())) {
    return fail("cannot open `{}`: not an existing absolute path", path.string());
  }
  spdlog::info("[Main] opening {}", path.string());
  return launch(path.string());
}

// Unlike open_path, this waits up to `limit` for xdg-open to end, so a failing exit code can be
// reported.
Result<void> Opener::open_folder(std::filesystem::path const& path, std::chrono::milliseconds limit) const {
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_directory(path, ec) || has_control(path.native())) {
    return fail("cannot open `{}`: not an existing absolute folder", path.string());
  }
  AppHandle app(core_);
  // The wait below would hold up the loop for as long as `limit`.
  if (app.on_ui_thread()) return fail("a folder is not opened from the main loop's thread");
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> code;
  };
  // Shared with the callback, which may run after the wait has timed out and this function has
  // returned.
  auto end = std::make_shared<End>();
  platform::ShellBackend::LaunchEnded ended = [end](int code) {
    std::lock_guard lock(end->mu);
    end->code = code;
    end->cv.notify_all();
  };
  std::vector<std::string> argv{"xdg-open", path.string()};
  spdlog::info("[Main] opening {}", path.string());
  auto launched = app.run_on_ui([&]() -> Result<void> { return core_->backend->launch_detached(argv, ended); });
  if (!launched) return launched.error();
  std::unique_lock lock(end->mu);
  // The predicate is tested before sleeping, so an exit reported before this line is not missed.
  end->cv.wait_for(lock, limit, [&] { return end->code.has_value(); });
  // Still running at the limit counts as success: with a limit of 2000 ms, exit code 3 after 500
  // ms is an error, but the same code after 3000 ms goes unreported.
  if (end->code && *end->code != 0) return fail("xdg-open ended with exit code {}", *end->code);
  return ok();
}

Result<void> Opener::launch(std::string target) const {
  // The target travels as one argument; URLs and absolute paths never begin with "-", so the
  // handler cannot mistake it for an option.
  std::vector<std::string> argv{"xdg-open", std::move(target)};
  AppHandle app(core_);
  // With no callback the handler's exit code is not learned here; only a failure of the launch
  // call itself is returned.
  return app.run_on_ui([&]() -> Result<void> { return core_->backend->launch_detached(argv, {}); });
}

Result<void> start_program(AppHandle const& app, std::vector<std::string> argv) {
  // The empty test comes first because front() needs an element. Requiring an absolute path keeps
  // the choice of program independent of PATH and the current folder.
  if (argv.empty() || !std::filesystem::path(argv.front()).is_absolute()) {
    return fail("a program is started by its absolute path");
  }
  auto& core = app.core();
  return app.run_on_ui([&]() -> Result<void> { return core.backend->launch_detached(argv, {}); });
}

}  // namespace norvel::shell
