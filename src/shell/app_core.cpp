/*
 * Holds the state a running application shares and routes events between program listeners,
 * windows and pages. Window records are guarded by one mutex; listeners, page attachments and
 * subscriptions by another. Window hooks, listeners and page pushes are copied out under their
 * lock and called after its release. A page is attached first, subscribes with the id it got, and
 * loses its subscriptions when detached. Events and channel messages sent off the UI thread are
 * posted to the backend's loop.
 */
#include "shell/detail/app_core.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace norvel::shell::detail {
namespace {

// Each random byte gives two hex digits, 0xa7 becoming `a7`, so the result is 64 characters long.
// A failure throws, and since the AppCore constructor calls this, no core comes into being without
// a secret.
std::string make_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness for the page secret");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The explicit ranges admit ASCII only, whatever the locale, so a byte of a multi-byte UTF-8
// character fails. `main` and `a/b:c` pass; an empty string, `a b` and `a.b` do not.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool valid_event_name(std::string_view name) { return valid_label(name); }

// Must run on the thread that is to count as the UI thread, since its id is recorded here.
AppCore::AppCore(context::AppContext ctx, std::unique_ptr<platform::ShellBackend> be, runtime::Runtime& rt,
                 runtime::Clock& clk)
    : context(std::move(ctx)),
      backend(std::move(be)),
      runtime(rt),
      clock(clk),
      secret(make_secret()),
      ui_thread(std::this_thread::get_id()) {}

Result<void> AppCore::create_window(context::WindowConfig const& config) {
  if (!valid_label(config.label)) return fail("invalid window label `{}`", config.label);
  {
    // The record goes in before the backend is asked, so a second call with this label fails here,
    // and hooks or lookups made during creation find the window. The lock ends with this block,
    // leaving the mutex free if the backend calls back into the core.
    std::lock_guard lock(windows_mu_);
    if (windows_.count(config.label)) return fail("a window with label `{}` already exists", config.label);
    windows_.emplace(config.label, WindowRecord{config, {}});
  }
  platform::WindowSpec spec{config.label,       config.url,     config.title,   config.width,
                            config.height,      config.min_width, config.min_height, config.center,
                            config.visible,     config.decorations, config.resizable, config.drag_drop,
                            config.user_agent,  config.always_on_top, config.closable, config.skip_taskbar};
  // Every other window is replaced when it is opened again; main is never opened again, and a
  // dead frameless main could not even be moved or closed.
  spec.reload_when_page_process_ends = config.label == "main";
  auto created = backend->create_window(spec);
  // A failed creation gives the label back, so a later attempt is not refused as a duplicate.
  if (!created) {
    std::lock_guard lock(windows_mu_);
    windows_.erase(config.label);
  }
  return created;
}

bool AppCore::request_end(int exit_code) {
  // exchange returns the old value, so when several threads ask at once a single one passes, and
  // the hook runs with that caller's exit code.
  if (end_requested_.exchange(true)) return false;
  if (end_requested_hook) end_requested_hook(exit_code);
  return true;
}

bool AppCore::enter_dialog(std::string_view title) {
  // fetch_add returns the count before this dialog: were the limit 3, counts 0 to 2 would be let
  // in and 3 refused, with the increment taken back. After a true answer the caller owes a
  // leave_dialog.
  if (waiting_dialogs_.fetch_add(1) < max_waiting_dialogs) return true;
  waiting_dialogs_.fetch_sub(1);
  spdlog::warn("[Main] {} dialogs are waiting for an answer; this one is answered as cancelled: {}",
               max_waiting_dialogs, title);
  return false;
}

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  return windows_.find(label) != windows_.end();
}

std::optional<context::WindowConfig> AppCore::window_config(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.config;
}

std::vector<std::string> AppCore::window_labels() const {
  std::lock_guard lock(windows_mu_);
  std::vector<std::string> labels;
  for (auto const& [label, record] : windows_) labels.push_back(label);
  return labels;
}

void AppCore::add_window_hook(std::string_view label, WindowEventHook hook) {
  std::lock_guard lock(windows_mu_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.hooks.push_back(std::move(hook));
}

void AppCore::on_window_event(std::string_view label, platform::WindowEvent& event) {
  std::vector<WindowEventHook> hooks;
  {
    std::lock_guard lock(windows_mu_);
    // Hooks run from a copy, without the lock, so a hook may itself call add_window_hook or
    // has_window; one added meanwhile first runs at the next event.
    if (auto it = windows_.find(label); it != windows_.end()) hooks = it->second.hooks;
  }
  Window window(handle(), std::string(label));
  for (auto const& hook : hooks) hook(window, event);
  if (app_window_hook) app_window_hook(window, event);
  // Erasing comes last, so hooks of the Destroyed event can still look the window up; afterwards
  // its label can be used again.
  if (event.kind == platform::WindowEventKind::Destroyed) {
    std::lock_guard lock(windows_mu_);
    windows_.erase(std::string(label));
  }
}

std::uint64_t AppCore::attach_page(std::string label, platform::PushFn push) {
  std::lock_guard lock(events_mu_);
  auto id = next_attachment_++;
  attachments_.emplace(id, Attachment{std::move(label), std::move(push)});
  return id;
}

void AppCore::detach_page(std::uint64_t attachment) {
  std::lock_guard lock(events_mu_);
  attachments_.erase(attachment);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    it = std::get<0>(*it) == attachment ? subscriptions_.erase(it) : std::next(it);
  }
}

void AppCore::subscribe(std::uint64_t attachment, std::string event, std::int64_t handler) {
  std::lock_guard lock(events_mu_);
  // deliver needs an attachment for every subscription, as its at() throws otherwise. This check
  // and the sweep in detach_page keep that true; a subscribe arriving after the detach is dropped.
  if (attachments_.count(attachment)) subscriptions_.emplace(attachment, std::move(event), handler);
}

void AppCore::unsubscribe(std::uint64_t attachment, std::string const& event, std::int64_t handler) {
  std::lock_guard lock(events_mu_);
  subscriptions_.erase({attachment, event, handler});
}

bool AppCore::page_listening(std::string_view label) const {
  std::lock_guard lock(events_mu_);
  for (auto const& [attachment, event, handler] : subscriptions_) {
    auto found = attachments_.find(attachment);
    if (found != attachments_.end() && found->second.label == label) return true;
  }
  return false;
}

ListenerId AppCore::listen(std::string event, EventHandler handler, bool once) {
  std::lock_guard lock(events_mu_);
  auto id = next_listener_++;
  listeners_.push_back(Listener{id, std::move(event), std::move(handler), once});
  return id;
}

void AppCore::unlisten(ListenerId id) {
  std::lock_guard lock(events_mu_);
  std::erase_if(listeners_, [id](Listener const& l) { return l.id == id; });
}

Result<void> AppCore::emit(std::optional<std::string> target, std::string_view event,
                           common::OrderedJson const& payload) {
  if (!valid_event_name(event)) return fail("invalid event name `{}`", event);
  auto text = to_json_text(payload);
  // On the UI thread the handlers have run by the time emit returns; from another thread, success
  // means only that delivery was queued. The payload is already text, so the caller may change it
  // afterwards, and self keeps the core alive until the task runs.
  if (on_ui_thread()) {
    deliver(target, std::string(event), text);
    return ok();
  }
  auto self = shared_from_this();
  if (!backend->post([self, target, name = std::string(event), body = text] { self->deliver(target, name, body); })) {
    return fail("the event loop is not running");
  }
  return ok();
}

void AppCore::deliver(std::optional<std::string> const& target, std::string const& event,
                      std::string const& payload) {
  std::vector<EventHandler> handlers;
  std::vector<platform::PushFn> pushes;
  {
    std::lock_guard lock(events_mu_);
    // Listeners match by name alone; the target narrows only the pages. A once listener is erased
    // before its handler runs, so emitting the same event from inside a handler does not reach it
    // again.
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->event != event) {
        ++it;
        continue;
      }
      handlers.push_back(it->handler);
      it = it->once ? listeners_.erase(it) : std::next(it);
    }
    std::set<std::uint64_t> reached;
    for (auto const& [attachment, name, handler] : subscriptions_) {
      // A page with handlers 4 and 7 for one event has two subscriptions but gets one push,
      // because the second insert of its attachment id reports false.
      if (name != event || !reached.insert(attachment).second) continue;
      auto const& a = attachments_.at(attachment);
      if (!target || a.label == *target) pushes.push_back(a.push);
    }
  }
  Event e{event, payload};
  for (auto const& h : handlers) h(e);
  if (pushes.empty()) return;
  auto push = R"({"type":"event","event":)" + to_json_text(event) + R"(,"payload":)" + payload + "}";
  for (auto const& p : pushes) p(push);
}

Result<void> AppCore::send_channel(std::uint64_t attachment, std::uint64_t channel,
                                   common::OrderedJson const& message) {
  auto push = R"({"type":"channel","channel":)" + std::to_string(channel) + R"(,"message":)" + to_json_text(message) + "}";
  auto self = shared_from_this();
  // Looks the attachment up again when it runs, because the page may detach after the check below;
  // a queued message is then dropped although the caller was told ok.
  auto deliver_push = [self, attachment, push] {
    platform::PushFn fn;
    {
      std::lock_guard lock(self->events_mu_);
      if (auto it = self->attachments_.find(attachment); it != self->attachments_.end()) fn = it->second.push;
    }
    if (fn) fn(push);
  };
  {
    std::lock_guard lock(events_mu_);
    if (!attachments_.count(attachment)) return fail("the page of channel {} is gone", channel);
  }
  if (on_ui_thread()) {
    deliver_push();
    return ok();
  }
  if (!backend->post(deliver_push)) return fail("the event loop is not running");
  return ok();
}

void AppCore::on_tray_menu(std::string_view item_id) {
  if (tray.on_menu) tray.on_menu(handle(), item_id);
}

void AppCore::on_tray_icon(platform::TrayIconEvent const& event) {
  if (tray.on_icon) tray.on_icon(handle(), event);
}

void AppCore::on_key(std::string_view label, platform::KeyEvent const& event) {
  if (key_handler) key_handler(label, event);
}

Result<platform::ServedPage> AppCore::serve_page(std::string_view request_path) {
  auto page = context::serve_page(*context.assets, request_path);
  if (!page) return page.error();
  return platform::ServedPage{std::move(page->key), std::move(page->mime), std::move(page->body)};
}

std::string AppCore::page_bootstrap_script(std::string_view label, std::string_view transport) {
  return bootstrap_script(label, transport, {});
}

std::string AppCore::bootstrap_script(std::string_view label, std::string_view transport,
                                      std::string_view ws_url) const {
  nlohmann::json host = {{"secret", secret},
                         {"label", label},
                         {"version", context.config.version},
                         {"transport", transport}};
  if (!ws_url.empty()) host["wsUrl"] = ws_url;
  std::string json = to_json_text(host);
  // The script may sit inside an HTML <script> element, so no "<" may close it early.
  std::string safe;
  for (char c : json) {
    if (c == '<') safe += "\\u003c";
    else safe.push_back(c);
  }
  return "Object.defineProperty(window, \"__NORVEL_HOST__\", {value: Object.freeze(" + safe +
         "), writable: false, configurable: false});";
}

}  // namespace norvel::shell::detail
