#include "shell/gtk/gtk_backend.hpp"

#include "shell/gtk/detail/backend_impl.hpp"
#include "shell/gtk/detail/dialogs.hpp"
#include "shell/gtk/detail/page_window.hpp"
#include "shell/gtk/detail/spawn_setup.hpp"
#include "shell/gtk/detail/tray.hpp"

#include "common/fs_utils.hpp"
#include "platform/private_defaults.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <utility>

namespace norvel::shell {
namespace gtk {
namespace {

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  auto fail_request = [request](char const* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto origin = impl->page_origin();
  if (!impl->host || uri.compare(0, origin.size(), origin) != 0 || uri.size() == origin.size() ||
      uri[origin.size()] != '/') {
    return fail_request("not a page of this program");
  }
  auto page = impl->host->serve_page(std::string_view(uri).substr(origin.size()));
  if (!page) return fail_request(page.error().message.c_str());
  auto* bytes = g_bytes_new(page->body.data(), page->body.size());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), page->mime.c_str());
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them, not from the setter above.
  soup_message_headers_append(headers, "Content-Type", page->mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void reap(GPid pid, gint status, gpointer data) {
  std::unique_ptr<platform::ShellBackend::LaunchEnded> ended(static_cast<platform::ShellBackend::LaunchEnded*>(data));
  g_spawn_close_pid(pid);
  if (!ended || !*ended) return;
  int const code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
  (*ended)(code);
}

}  // namespace

GObjectPtr<WebKitWebContext> persistent_web_context(std::filesystem::path const& dir) {
  auto data = dir / "data";
  auto cache = dir / "cache";
  for (auto const& d : {data, cache}) {
    if (auto made = common::create_private_dirs(d); !made)
      spdlog::warn("[Shell] the web data folder {} cannot be made: {}", d.string(), made.error().message);
  }
  // The web views' own processes write their caches and stores here with the umask's mode; the
  // folder's default keeps each new entry the user's alone, before any of them is written.
  if (auto kept = platform::keep_new_entries_private(dir); !kept) {
    spdlog::warn("[Shell] new web data files may be readable by others: {}", kept.error().message);
    (void)common::make_tree_private(dir);
  }
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  auto context =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  // The store is made empty and private before WebKit opens it; its journal takes the same mode.
  auto store = data / "cookies.sqlite";
  std::error_code ec;
  if (!std::filesystem::exists(store, ec)) {
    std::ofstream(store, std::ios::binary).flush();
  }
  std::filesystem::permissions(store, common::kPrivateFile, std::filesystem::perm_options::replace, ec);
  auto* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
  webkit_cookie_manager_set_persistent_storage(cookies, store.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The framed platform application is a third party to the program's own page, and WebKitGTK
  // has no policy per origin: its cookies are taken with every other party's. The top frame only
  // ever shows the program's pages, and those frame only the configured platform address.
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  return context;
}

Result<void> spawn_detached(std::vector<std::string> const& argv, platform::ShellBackend::LaunchEnded ended) {
  if (argv.empty()) return fail("nothing to start");
  std::vector<char*> args;
  for (auto const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                        G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, gtk::unblock_all_signals, nullptr, &pid, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("cannot start {}: {}", argv.front(), why);
  }
  // The watch waits for exactly this child, so nothing else's exit status is taken.
  g_child_watch_add(pid, reap, new platform::ShellBackend::LaunchEnded(std::move(ended)));
  return ok();
}

namespace {
// What a closed backend answers: nothing of the toolkit is left to build on.
Error ended() { return fail("the application has ended"); }
}  // namespace

}  // namespace gtk

GtkBackend::Impl::Impl(Options o) : options(std::move(o)) {
  if (options.data_dir.empty()) {
    web_context = gtk::GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  } else {
    web_context = gtk::persistent_web_context(options.data_dir);
  }
  webkit_web_context_register_uri_scheme(web_context.get(), options.page_scheme.c_str(), gtk::serve_page, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context.get());
  // A secure scheme lets the page frame the platform's https application without mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, options.page_scheme.c_str());
  // Without a session bus the watch reports the name as absent, as it is.
  tray_host_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, gchar const*, gchar const*, gpointer self) { static_cast<Impl*>(self)->tray_host = true; },
      [](GDBusConnection*, gchar const*, gpointer self) { static_cast<Impl*>(self)->tray_host = false; }, this,
      nullptr);
}

GtkBackend::Impl::~Impl() {
  // The host may be going already (it owns the backend), so nothing reaches it from here.
  host = nullptr;
  close();
}

void GtkBackend::Impl::close() {
  if (closed) return;
  closed = true;
  close_dialogs();
  if (tray_host_watch) g_bus_unwatch_name(std::exchange(tray_host_watch, 0));
  // A host that lives on (handles of the application hold it) drops each page with its window,
  // so nothing it sends later reaches a window that is gone.
  windows.clear();
  tray.reset();
  host = nullptr;
  loop->end();
  web_context.reset();
}

gtk::PageWindow* GtkBackend::Impl::find(std::string_view label) const {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

GtkWindow* GtkBackend::Impl::dialog_parent(std::optional<std::string> const& label) const {
  auto shown = [this](std::string_view l) -> GtkWindow* {
    auto* w = find(l);
    return w && w->window() && gtk_widget_get_visible(GTK_WIDGET(w->window())) ? w->window() : nullptr;
  };
  if (label) {
    if (auto* own = shown(*label)) return own;
  }
  return shown("main");
}

void GtkBackend::Impl::close_dialogs() {
  // A dialog's answer can lead its asker to open another; that one is refused, as the loop ends.
  while (!open_dialogs.empty()) {
    auto closer = std::move(open_dialogs.begin()->second);
    open_dialogs.erase(open_dialogs.begin());
    closer();
  }
}

void GtkBackend::Impl::forget(std::string const& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // The record is deleted from inside its own destroy handler, which touches nothing after this.
  auto doomed = std::move(it->second);
  windows.erase(it);
}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(Options options) {
  if (!g_get_prgname()) g_set_prgname(options.wm_class.c_str());
  gdk_set_program_class(options.wm_class.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::make_unique<Impl>(std::move(options))));
}

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() = default;

void GtkBackend::set_webview_ready_hook(std::function<void(Result<std::shared_ptr<GuardableWebView>>)> hook) {
  impl_->webview_hook = std::move(hook);
}

void GtkBackend::attach(platform::ShellBackendHost& host) { impl_->host = &host; }

int GtkBackend::run() {
  if (!impl_->quit_requested) {
    impl_->running = true;
    gtk_main();
    impl_->running = false;
  }
  impl_->loop->end();
  return impl_->exit_code;
}

bool GtkBackend::post(std::function<void()> task) { return impl_->loop->post(std::move(task)); }

void GtkBackend::quit(int exit_code) {
  if (impl_->quit_requested) return;
  impl_->quit_requested = true;
  impl_->exit_code = exit_code;
  // Each dialog still open is answered as if it were cancelled, and its asker goes on to the end.
  impl_->close_dialogs();
  if (impl_->running) gtk_main_quit();
}

void GtkBackend::close() { impl_->close(); }

Result<void> GtkBackend::create_window(platform::WindowSpec const& spec) {
  if (impl_->closed) return gtk::ended();
  if (impl_->find(spec.label)) return fail("a window labelled `{}` exists already", spec.label);
  auto window = std::make_unique<gtk::PageWindow>(*impl_, spec);
  auto* record = window.get();
  impl_->windows.emplace(spec.label, std::move(window));
  if (auto built = record->build(); !built) {
    impl_->windows.erase(spec.label);
    return built;
  }
  if (impl_->webview_hook) impl_->webview_hook(std::shared_ptr<GuardableWebView>(record->guarded_view()));
  return ok();
}

Result<void> GtkBackend::window_op(std::string_view label, platform::WindowOp op) {
  using platform::WindowOp;
  auto* w = impl_->find(label);
  if (!w || !w->window()) return fail("window `{}` not found", label);
  auto* window = w->window();
  switch (op) {
    case WindowOp::Show: gtk_widget_show(GTK_WIDGET(window)); break;
    case WindowOp::Hide: gtk_widget_hide(GTK_WIDGET(window)); break;
    case WindowOp::SetFocus: gtk_window_present_with_time(window, gtk_get_current_event_time()); break;
    case WindowOp::Minimize: gtk_window_iconify(window); break;
    case WindowOp::Unminimize: gtk_window_deiconify(window); break;
    case WindowOp::Maximize: gtk_window_maximize(window); break;
    case WindowOp::Unmaximize: gtk_window_unmaximize(window); break;
    case WindowOp::ToggleMaximize:
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
      break;
    case WindowOp::StartDragging: w->start_dragging(); break;
    case WindowOp::Close: w->request_close(); break;
    case WindowOp::Destroy: w->destroy(); break;
  }
  return ok();
}

Result<void> GtkBackend::set_window_size(std::string_view label, double width, double height) {
  auto* w = impl_->find(label);
  if (!w || !w->window()) return fail("window `{}` not found", label);
  w->resize_within_work_area(width, height);
  return ok();
}

Result<bool> GtkBackend::window_probe(std::string_view label, platform::WindowProbe probe) {
  using platform::WindowProbe;
  auto* w = impl_->find(label);
  if (!w || !w->window()) return fail("window `{}` not found", label);
  // A window whose page process ended shows nothing live any more; it counts as gone.
  if (w->web_process_ended()) return fail("the web content of window `{}` is no longer running", label);
  auto* window = w->window();
  switch (probe) {
    case WindowProbe::Visible: return gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
    case WindowProbe::Minimized: return w->minimized();
    case WindowProbe::Maximized: return gtk_window_is_maximized(window) != FALSE;
    case WindowProbe::Focused: return gtk_window_is_active(window) != FALSE;
    case WindowProbe::Decorated: return gtk_window_get_decorated(window) != FALSE;
    case WindowProbe::Resizable: return gtk_window_get_resizable(window) != FALSE;
  }
  return false;
}

Result<void> GtkBackend::eval_script(std::string_view label, std::string_view script) {
  auto* w = impl_->find(label);
  if (!w || !w->window()) return fail("window `{}` not found", label);
  if (w->web_process_ended()) return fail("the web content of window `{}` is no longer running", label);
  return w->eval(script);
}

Result<void> GtkBackend::validate_menu(std::vector<platform::MenuItemSpec> const& items) {
  return gtk::check_menu_items(items);
}

Result<void> GtkBackend::create_tray(platform::TraySpec const& spec) {
  if (impl_->closed) return gtk::ended();
  if (impl_->tray) return fail("a tray icon exists already");
  auto tray = std::make_unique<gtk::Tray>(*impl_, spec);
  if (auto built = tray->build(); !built) return built;
  impl_->tray = std::move(tray);
  return ok();
}

Result<void> GtkBackend::set_tray_menu(std::vector<platform::MenuItemSpec> const& items) {
  if (!impl_->tray) return fail("no tray icon");
  return impl_->tray->set_menu(items);
}

bool GtkBackend::tray_host_present() { return impl_->tray_host; }

void GtkBackend::open_dialog(platform::DialogRequest const& request, platform::DialogDone done) {
  if (impl_->closed || impl_->quit_requested) return done({});
  auto const id = ++impl_->next_dialog;
  auto answered = std::make_shared<bool>(false);
  auto* impl = impl_.get();
  auto closer = gtk::show_native_dialog(
      request, impl->dialog_parent(request.parent_label),
      [impl, id, answered, done = std::move(done)](platform::DialogAnswer answer) {
        *answered = true;
        impl->open_dialogs.erase(id);
        done(std::move(answer));
      });
  if (!*answered) impl->open_dialogs.emplace(id, std::move(closer));
}

std::size_t GtkBackend::open_dialog_count() const { return impl_->open_dialogs.size(); }

Result<void> GtkBackend::launch_detached(std::vector<std::string> const& argv, LaunchEnded ended) {
  return gtk::spawn_detached(argv, std::move(ended));
}

bool GtkBackend::page_loaded(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && w->loaded();
}

bool GtkBackend::mapped(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && w->mapped();
}

std::vector<std::string> GtkBackend::tray_menu_labels() const {
  return impl_->tray ? impl_->tray->labels() : std::vector<std::string>{};
}

void GtkBackend::run_page_script(std::string_view label, std::string body,
                                 std::function<void(Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) return done(fail("window `{}` not found", label));
  w->run_script(std::move(body), std::move(done));
}

void GtkBackend::terminate_web_process(std::string_view label) {
  if (auto* w = impl_->find(label); w && w->view()) webkit_web_view_terminate_web_process(w->view());
}

}  // namespace norvel::shell
