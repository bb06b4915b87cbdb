/*
 * Shows one of the program's pages in a GTK window with a WebKit view and keeps the top frame on
 * the program's own origin. build() must succeed first: it makes the bridge, view and window,
 * connects signals with this object as their data, and starts the load. Page messages go to the
 * host, and answers come back on the main thread through the shared loop queue; host pushes run as
 * scripts in the view. Load, drag and border handlers share flags kept on the object. Closing ends
 * in on_destroy, which drops the widget pointers, tells the host and has the backend delete the
 * object.
 */
#include "shell/gtk/detail/page_window.hpp"

#include "shell/redact.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

namespace norvel::shell::gtk {
namespace {

constexpr char uri_list_target[] = "text/uri-list";
// The resize border of a frameless window, and how far along an edge a corner reaches.
constexpr int border_width = 5;
constexpr int corner_reach = 16;

// GDK edges become CSS cursor names. The return after the switch serves a value outside the eight
// enumerators.
char const* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

// The work area (the monitor less panels and docks) in the toolkit's logical pixels, whatever the
// scale: of the monitor the window is on once it has one, else of the primary or first monitor.
std::optional<GdkRectangle> work_area_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // An empty result means the room is unknown, and callers then use the wanted size uncut.
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window)))
    monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  // A window that is not realized yet has no GDK window, so the first sizing in build() comes
  // through here. Some displays name no primary monitor, hence the further step to monitor 0.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // A work area without width or height is treated as unknown, since fitting to it would shrink
  // the window to nothing.
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// Takes ownership of a GLib-allocated string: the holder frees it on return, after the copy is
// made. Null becomes an empty string, which on_script_message relies on to spot a message it
// cannot read.
std::string string_of(char* owned) {
  std::unique_ptr<char, GFreeDeleter> holder(owned);
  return owned ? std::string(owned) : std::string();
}

// The page's own reply object and the context it was created in. Replies may be produced on any
// thread; the objects are touched and released on the main thread only, and are left to the
// process end when the loop is already gone.
struct PendingReply {
  // Both pointers are counted references taken in the constructor, so they stay valid after the
  // signal handler that supplied them has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<LoopQueue> loop;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<LoopQueue> l)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), loop(std::move(l)) {}
  ~PendingReply() {
    // The lambda copies the raw pointers instead of capturing this, because a posted release runs
    // after this object is gone.
    auto release = [r = reply, c = context] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (loop->on_main_thread()) release();
    else (void)loop->post(release);
  }
  PendingReply(PendingReply const&) = delete;
  PendingReply& operator=(PendingReply const&) = delete;

  // Main thread only. The JSON is parsed in the context the message came from; text that does not
  // parse gives no value, and the page gets an error instead of waiting for an answer.
  void answer(std::string const& json) {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context, json.c_str()));
    if (!value) {
      webkit_script_message_reply_return_error_message(reply, "malformed host reply");
      return;
    }
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

}  // namespace

// Only stores its arguments. The window and view pointers stay null until build().
PageWindow::PageWindow(GtkBackend::Impl& backend, platform::WindowSpec spec)
    : backend_(backend), spec_(std::move(spec)) {}

// Handles both ways to the end. After on_destroy the pointers are already null and only sources
// still queued need removing. When the backend deletes a living window, the handlers are
// disconnected before gtk_widget_destroy, or on_destroy would run and ask the backend to delete
// this object a second time.
PageWindow::~PageWindow() {
  // The idle callbacks hold a raw pointer to this object, so a source left in the loop would run
  // on freed memory.
  if (drag_.leave_source) g_source_remove(drag_.leave_source);
  if (reload_source_) g_source_remove(reload_source_);
  if (guarded_) guarded_->detach();
  if (window_) {
    disconnect_all();
    auto* w = std::exchange(window_, nullptr);
    view_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(w));
  }
  if (attachment_ && backend_.host) backend_.host->detach_page(attachment_);
}

bool PageWindow::own_page(std::string_view uri) const {
  auto origin = backend_.page_origin();
  return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

Result<void> PageWindow::build() {
  // The leading slash makes origin plus url an address that own_page accepts; without it the first
  // load would be refused by this class's own checks.
  if (spec_.url.empty() || spec_.url.front() != '/') {
    return fail("window `{}` may only show the program's own pages, not `{}`", spec_.label, redact_url(spec_.url));
  }
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // No view uses this content manager yet, so no message can arrive between registering the name
  // and connecting its signal. The name after the two colons in the signal must equal the
  // registered one.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "host", nullptr)) {
    return fail("the page bridge of window `{}` cannot be registered", spec_.label);
  }
  g_signal_connect(content_.get(), "script-message-with-reply-received::host", G_CALLBACK(on_script_message), this);

  // The secret goes to the top frame of the program's own pages only; framed sites never see it.
  auto bootstrap = backend_.host->page_bootstrap_script(spec_.label, "webkit");
  // The allow list is a null-terminated array of patterns. At document start the script runs ahead
  // of the page's own scripts.
  auto allow = backend_.page_origin() + "/*";
  char const* allow_list[] = {allow.c_str(), nullptr};
  auto* script = webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  // The content manager keeps its own reference to the script, so the local one is given up here.
  webkit_user_script_unref(script);

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (!spec_.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), spec_.user_agent.c_str());
  // The inspector can only be opened with developer extras on; the guard keeps its keys and menu
  // entry away from users.
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

  // The context and content manager can only be given at construction, hence g_object_new with
  // properties. The view starts with a floating reference that gtk_container_add takes over, so
  // view_ is a borrowed pointer that lives as long as the window's child does.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.web_context.get(),
                                       "user-content-manager", content_.get(), "settings", settings.get(), nullptr));
  // GTK itself holds a toplevel until gtk_widget_destroy, which is why window_ is a plain pointer
  // and both teardown paths clear it.
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec_.title.c_str());
  fit_to_work_area();
  if (spec_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, spec_.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(window_, spec_.resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, spec_.always_on_top ? TRUE : FALSE);
  gtk_window_set_deletable(window_, spec_.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (resize_border()) {
    // The container border insets the view by 5 pixels on each side. That strip belongs to the
    // window and not to the view, so pointer events there reach the border handlers.
    gtk_container_set_border_width(GTK_CONTAINER(window_), border_width);
    gtk_widget_add_events(GTK_WIDGET(window_),
                          GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_border_press), this);
    g_signal_connect(window_, "motion-notify-event", G_CALLBACK(on_border_motion), this);
    g_signal_connect(window_, "leave-notify-event", G_CALLBACK(on_border_leave), this);
  }

  // Each connection passes this as its data, and disconnect_all finds handlers by that value. A
  // handler connected with other data would survive the teardown.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // These handlers run before the view's own drag handling, and returning TRUE from motion or drop
  // keeps that from running. Without the option, drags are left to the page.
  if (spec_.drag_drop) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  guarded_ = std::make_shared<GuardedView>(spec_.label, view_);
  // Attaching before the load gives the bridge a valid attachment from the start; on_load_changed
  // replaces it when the document commits.
  reattach_page();
  webkit_web_view_load_uri(view_, (backend_.page_origin() + spec_.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  // An invisible window still loads its page, since only the presenting is skipped.
  if (spec_.visible) gtk_window_present(window_);
  return ok();
}

// Called before the window is shown, so that the first size is already the fitted one.
void PageWindow::fit_to_work_area() {
  // Configured sizes are logical pixels; on a small or scaled screen they can exceed what the
  // monitor shows. Neither the size nor the minimum may: a minimum past the work area would
  // also keep a maximised window from fitting it.
  auto const area = work_area_of(window_);
  // Fractions are cut off, and a room of 0 means unknown and leaves the size alone. On a work area
  // 1366 by 728, a wanted 1400 by 900 becomes 1366 by 728, while 1280.9 by 700 becomes 1280 by
  // 700.
  auto fit = [](double wanted, int room) {
    auto const size = static_cast<gint>(wanted);
    return room > 0 ? std::min(size, room) : size;
  };
  int const room_w = area ? area->width : 0;
  int const room_h = area ? area->height : 0;
  gtk_window_set_default_size(window_, fit(spec_.width, room_w), fit(spec_.height, room_h));
  if (spec_.min_width || spec_.min_height) {
    GdkGeometry hints{};
    // When just one minimum is configured the other becomes 0, which sets no limit in that
    // direction.
    hints.min_width = fit(spec_.min_width.value_or(0), room_w);
    hints.min_height = fit(spec_.min_height.value_or(0), room_h);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
}

void PageWindow::resize_within_work_area(double width, double height) {
  if (!window_) return;
  auto const area = work_area_of(window_);
  // The limit is applied in double, before the cast, so a huge request is cut to the work area
  // before it becomes an int.
  int const w = static_cast<int>(area ? std::min<double>(width, area->width) : width);
  int const h = static_cast<int>(area ? std::min<double>(height, area->height) : height);
  // A window the user may not resize is held to its size request, so the request is what changes.
  if (!spec_.resizable) gtk_widget_set_size_request(GTK_WIDGET(window_), w, h);
  gtk_window_resize(window_, w, h);
  // The area's own origin is added because monitors share one coordinate space. On an area 1920
  // wide that starts at x 1920, a window 800 wide goes to 1920 + 560 = 2480.
  if (spec_.center && area) gtk_window_move(window_, area->x + (area->width - w) / 2, area->y + (area->height - h) / 2);
}

// Covers signal handlers only. Idle sources are not signals and are removed by id in the
// destructor. Each pointer is tested because this may run when some are already null.
void PageWindow::disconnect_all() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

// An attachment of 0 stands for none. The push callback captures this, so the attachment has to be
// detached before the object dies; on_destroy and the destructor both see to that.
void PageWindow::reattach_page() {
  if (!backend_.host) return;
  if (attachment_) backend_.host->detach_page(attachment_);
  // Subscriptions belong to one document: a reload starts without them.
  attachment_ = backend_.host->attach_page(spec_.label, [this](std::string const& push) { this->push(push); });
}

// The event is passed by mutable reference because the host can answer through it, as the close
// requests do with close_prevented.
void PageWindow::report(platform::WindowEvent& event) {
  if (backend_.host) backend_.host->on_window_event(spec_.label, event);
}

// Asks the same question as on_delete but destroys the window itself. destroy() can end in the
// backend deleting this object, so nothing may touch a member after it.
void PageWindow::request_close() {
  platform::WindowEvent request{platform::WindowEventKind::CloseRequested};
  report(request);
  if (!request.close_prevented) destroy();
}

// GTK emits the destroy signal inside this call, so on_destroy has run by the time it returns. The
// flag stops a second destroy requested while the first is under way.
void PageWindow::destroy() {
  if (window_ && !destroying_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void PageWindow::start_dragging() {
  auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
  auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  // The page asks after its press, through the bridge; when the button is up by then (a quick
  // click, a busy loop) the window manager would wait for a release that already came and take
  // the next press for it, the second press of a double click included.
  GdkModifierType held{};
  // Reads the buttons as they are now, not as they were in the event that led here.
  gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(window_)), nullptr, &held);
  if ((held & GDK_BUTTON1_MASK) == 0) return;
  gint x = 0, y = 0;
  // The move drag needs root coordinates, not ones relative to the window.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

// The message is pasted into the script as an expression, so it must already be valid JSON. The
// test before the call drops the message quietly when the document has not defined its receiver.
// No callback is given, so a failure in the page goes unseen here.
void PageWindow::push(std::string const& message_json) {
  if (!view_) return;
  auto script = "window.__NORVEL_HOST_RECEIVE__ && window.__NORVEL_HOST_RECEIVE__(" + message_json + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The body is the body of an async function, so it uses return to give a result and may await.
// Without a view, done runs before this call returns; otherwise it runs later from the main loop.
void PageWindow::run_script(std::string body, std::function<void(Result<std::string>)> done) {
  if (!view_) return done(fail("window `{}` has no web view", spec_.label));
  // The callback has to outlive this call, so it moves to the heap and travels as the user data.
  // The finishing lambda takes it back into a unique_ptr, which frees it on each path.
  auto* holder = new std::function<void(Result<std::string>)>(std::move(done));
  auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(Result<std::string>)>> callback(
        static_cast<std::function<void(Result<std::string>)>*>(data));
    GError* error = nullptr;
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!value) {
      std::string why = error ? error->message : "no result";
      if (error) g_error_free(error);
      return (*callback)(fail("{}", why));
    }
    (*callback)(string_of(jsc_value_to_json(value.get(), 0)));
  };
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 finished, holder);
}

// Success means only that the script was handed to the view; its outcome arrives later in the
// finishing lambda.
Result<void> PageWindow::eval(std::string_view script) {
  if (!view_) return fail("window `{}` has no web view", spec_.label);
  // The window may be gone when the script ends, so the report carries its own copy of the label.
  auto* label = new std::string(spec_.label);
  auto finished = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    GError* error = nullptr;
    auto value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
    if (!error) return;
    spdlog::warn("[Shell] a script in window `{}` failed: {}", *label, error->message);
    g_error_free(error);
  };
  // The length is passed because a string_view need not end in a null byte. WebKit's -1 would read
  // on to the first one.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, finished, label);
  return ok();
}

// TRUE stops GTK and keeps the window. FALSE lets its default handler destroy the window, which
// then leads to on_destroy.
gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  platform::WindowEvent request{platform::WindowEventKind::CloseRequested};
  me->report(request);
  return request.close_prevented ? TRUE : FALSE;
}

// The order matters. Handlers go and pointers are cleared first, so code called from here finds no
// half-destroyed widgets. The host then loses the attachment and hears of the end, and the backend
// deletes the object last.
void PageWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->destroying_ = true;
  if (me->guarded_) me->guarded_->detach();
  me->disconnect_all();
  me->window_ = nullptr;
  me->view_ = nullptr;
  if (me->attachment_ && me->backend_.host) me->backend_.host->detach_page(std::exchange(me->attachment_, 0));
  platform::WindowEvent destroyed{platform::WindowEventKind::Destroyed};
  // A copy, because forget() deletes the object that owns the original label while the label is
  // still in use.
  auto label = me->spec_.label;
  me->report(destroyed);
  me->backend_.forget(label);  // deletes `me`
}

gboolean PageWindow::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (!me->mapped_) spdlog::debug("[Shell] window `{}` mapped", me->spec_.label);
  // Set on the first map and not cleared when the window is hidden, so it means mapped at least
  // once.
  me->mapped_ = true;
  return FALSE;
}

gboolean PageWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  auto const state = event->new_window_state;
  me->minimized_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  bool const filled = (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
  // State events also come for changes such as focus, so the border is touched only when the
  // filled state really changes. At border 0 the page reaches the screen's edges, and a resize
  // cursor still showing is put back.
  if (me->resize_border() && filled != me->filled_screen_) {
    me->filled_screen_ = filled;
    gtk_container_set_border_width(GTK_CONTAINER(me->window_), filled ? 0 : border_width);
    if (filled) me->show_border_cursor(std::nullopt);
  }
  return FALSE;
}

bool PageWindow::resize_border() const { return !spec_.decorations && spec_.resizable; }

// Gives the edge or corner under a point in window coordinates, or nothing inside the page area.
// In a window 800 by 600, (3, 300) is west, (3, 10) is north-west because y is under 16, and (790,
// 2) is north-east because x is at least 784.
std::optional<GdkWindowEdge> PageWindow::border_edge(double x, double y) const {
  if (filled_screen_ || !window_) return std::nullopt;
  int const w = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  int const h = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  bool const left = x < border_width, right = x >= w - border_width;
  bool const top = y < border_width, bottom = y >= h - border_width;
  // Corners are L-shaped: the point must lie in the 5 pixel strip before the 16 pixel reach
  // counts, so (10, 10) ends here with no edge.
  if (!left && !right && !top && !bottom) return std::nullopt;
  bool const near_left = x < corner_reach, near_right = x >= w - corner_reach;
  bool const near_top = y < corner_reach, near_bottom = y >= h - corner_reach;
  // Corners are tested before plain edges, since a corner point also satisfies an edge test.
  if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
  if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
  if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
}

void PageWindow::show_border_cursor(std::optional<GdkWindowEdge> edge) {
  // Motion events come in streams, so an unchanged edge returns at once without making a new
  // cursor.
  if (edge == cursor_edge_ || !window_) return;
  cursor_edge_ = edge;
  auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window) return;
  GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), cursor_name(*edge)) : nullptr;
  // A null cursor gives the window back its inherited one. The GDK window keeps its own reference,
  // so the local one is released below.
  gdk_window_set_cursor(gdk_window, cursor);
  if (cursor) g_object_unref(cursor);
}

gboolean PageWindow::on_border_press(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  // A double click also delivers its own press type, which must not start another resize. Events
  // from the view's own GDK window can bubble up here with coordinates relative to that window, so
  // they are left alone.
  if (event->type != GDK_BUTTON_PRESS || event->button != 1 || event->window != gtk_widget_get_window(widget))
    return FALSE;
  auto edge = me->border_edge(event->x, event->y);
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(me->window_, *edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

gboolean PageWindow::on_border_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (event->window != gtk_widget_get_window(widget)) return FALSE;
  me->show_border_cursor(me->border_edge(event->x, event->y));
  return FALSE;
}

gboolean PageWindow::on_border_leave(GtkWidget*, GdkEventCrossing*, gpointer self) {
  static_cast<PageWindow*>(self)->show_border_cursor(std::nullopt);
  return FALSE;
}

// Serves both focus signals; the event's in field tells them apart.
gboolean PageWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  platform::WindowEvent e{event->in ? platform::WindowEventKind::Focused : platform::WindowEventKind::Blurred};
  static_cast<PageWindow*>(self)->report(e);
  return FALSE;
}

// committed_own_ records that the document now in the top frame is the program's, and loaded_ that
// it also finished. For about:blank, the start clears both, the commit queues a return to the own
// page, and the finish leaves loaded_ false.
void PageWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      me->loaded_ = false;
      me->committed_own_ = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      // Loads without a response (about:blank, for one) get past the response check; the top
      // frame goes back to the program's page before anything else happens in it.
      if (!me->own_page(uri)) {
        spdlog::warn("[Shell] window `{}` refused to show {}", me->spec_.label, redact_url(uri));
        me->loaded_ = false;
        me->committed_own_ = false;
        // A new load cannot start from inside this signal; it starts as soon as the loop is back.
        if (!me->reload_source_) me->reload_source_ = g_idle_add(load_own_page, me);
        break;
      }
      me->committed_own_ = true;
      // The ended mark is cleared only here, when a page of the program has actually committed in
      // a working process.
      me->web_process_ended_ = false;
      me->reattach_page();
      break;
    case WEBKIT_LOAD_FINISHED:
      // The address may already name a load queued after this one; what counts is what committed.
      if (me->committed_own_) {
        me->loaded_ = true;
        spdlog::debug("[Shell] window `{}` loaded {}", me->spec_.label, redact_url(uri));
      }
      break;
  }
}

gboolean PageWindow::load_own_page(gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  // Cleared first because returning G_SOURCE_REMOVE ends the source; a stale id would make the
  // destructor remove a source that no longer exists. The load goes to the configured page, not to
  // the last address shown.
  me->reload_source_ = 0;
  if (me->view_) webkit_web_view_load_uri(me->view_, (me->backend_.page_origin() + me->spec_.url).c_str());
  return G_SOURCE_REMOVE;
}

gboolean PageWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer self) {
  // A refused or unreachable address shows no error page in place of the program's page.
  auto* me = static_cast<PageWindow*>(self);
  // TRUE tells WebKit the failure is handled. For the program's own pages FALSE leaves WebKit's
  // error page in place.
  return me->own_page(failing_uri ? failing_uri : "") ? FALSE : TRUE;
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only the top frame is held to the program's pages; the framed platform application
    // navigates as it likes.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (me->own_page(uri)) return FALSE;
    spdlog::warn("[Shell] window `{}` refused to show {}", me->spec_.label, redact_url(uri));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Ordinary navigations get the default handling here; a top-frame one is judged once its
  // response arrives, or at commit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // A link meant for a new window goes to the desktop's handler when it is a web or mail
  // address; nothing else opens, and the program never makes a web view of its own for it.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  webkit_policy_decision_ignore(decision);
  // The part before the first colon, so tel:123 gives tel. Without a colon the whole text is
  // taken, which opens nothing unless it equals one of the four names.
  auto scheme = uri.substr(0, uri.find(':'));
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    auto launched = spawn_detached({"xdg-open", uri});
    if (!launched) spdlog::warn("[Shell] window `{}` could not open {}: {}", me->spec_.label, redact_url(uri),
                                launched.error().message);
  }
  return TRUE;
}

// Null refuses the new view, so a script asking for a window gets none.
GtkWidget* PageWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void PageWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->web_process_ended_ = true;
  me->loaded_ = false;
  me->committed_own_ = false;
  char const* why = reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                       : "was ended";
  spdlog::warn("[Shell] the web content process of window `{}` {}", me->spec_.label, why);
  if (!me->spec_.reload_when_page_process_ends || me->destroying_) return;
  spdlog::info("[Shell] window `{}` loads its page again in a new web content process", me->spec_.label);
  // Shares reload_source_ with the refusal in on_load_changed, so at most one return to the own
  // page is queued at a time.
  if (!me->reload_source_) me->reload_source_ = g_idle_add(load_own_page, me);
}

gboolean PageWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  auto text = string_of(jsc_value_to_json(value, 0));
  // A null view means the window is being torn down. The page still gets an error, so its promise
  // is settled.
  if (text.empty() || !me->backend_.host || !me->view_) {
    webkit_script_message_reply_return_error_message(reply, "the host cannot read this message");
    return TRUE;
  }
  std::string uri = webkit_web_view_get_uri(me->view_) ? webkit_web_view_get_uri(me->view_) : "";
  // WebKitGTK does not say which frame posted. The page secret is injected into the top frame
  // of the program's own pages only, and the host refuses every message without it, so a framed
  // site cannot speak for the page.
  platform::PageContext from{me->attachment_, me->spec_.label, uri, me->own_page(uri), true};
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), me->backend_.loop);
  // The callback holds the pending reply and not the window, so an answer may come after the
  // window is gone. Off the main thread it is posted to the loop; once the loop has ended the post
  // is dropped and the page gets no answer.
  me->backend_.host->on_page_message(from, std::move(text), [pending](std::string reply_json) {
    if (pending->loop->on_main_thread()) return pending->answer(reply_json);
    auto deliver = [pending, reply_json = std::move(reply_json)] { pending->answer(reply_json); };
    (void)pending->loop->post(std::move(deliver));
  });
  // TRUE tells WebKit that the reply is handled here, now or later.
  return TRUE;
}

// Tracks a file drag over the view. The first motion sets inside and want_enter and asks for the
// file list; on_drag_data then reports the enter. Later motions report over events with the stored
// paths, but none before the enter has gone out.
gboolean PageWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                    gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  auto target = gtk_drag_dest_find_target(widget, context, nullptr);
  // The view's own target list may choose another format first, so a list with just the URI
  // targets is tried before deciding that no files are offered.
  if (target != gdk_atom_intern_static_string(uri_list_target)) {
    auto* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(list, 0);
    target = gtk_drag_dest_find_target(widget, context, list);
    gtk_target_list_unref(list);
    if (target == GDK_NONE) return FALSE;  // not files: the page handles the drag itself
  }
  // The pointer is back over the view, so a leave still waiting in the loop no longer holds.
  if (me->drag_.leave_source) g_source_remove(std::exchange(me->drag_.leave_source, 0));
  me->drag_.x = x;
  me->drag_.y = y;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!me->drag_.inside) {
    me->drag_.inside = true;
    me->drag_.want_enter = true;
    gtk_drag_get_data(widget, context, target, time);
  } else if (!me->drag_.want_enter) {
    platform::WindowEvent over{platform::WindowEventKind::DragOver};
    over.paths = me->drag_.paths;
    over.x = x;
    over.y = y;
    me->report(over);
  }
  return TRUE;
}

void PageWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (!me->drag_.inside) return;
  // GTK sends a leave right before a drop; only a leave not followed by a drop is reported.
  if (!me->drag_.leave_source) me->drag_.leave_source = g_idle_add(emit_pending_leave, me);
}

// Runs once the loop is idle, when a drop following the leave would already have cancelled it. The
// whole drag state is reset before the host hears of the leave, so the next motion counts as a new
// enter.
gboolean PageWindow::emit_pending_leave(gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  me->drag_.leave_source = 0;
  if (!me->drag_.dropping) {
    me->drag_ = Drag{};
    platform::WindowEvent leave{platform::WindowEventKind::DragLeave};
    me->report(leave);
  }
  return G_SOURCE_REMOVE;
}

gboolean PageWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (!me->drag_.inside) return FALSE;
  // Cancels the leave GTK has just sent ahead of this drop; the idle callback must not report the
  // drag as gone.
  if (me->drag_.leave_source) g_source_remove(std::exchange(me->drag_.leave_source, 0));
  me->drag_.dropping = true;
  me->drag_.x = x;
  me->drag_.y = y;
  // The list is requested again for the drop. The event is reported when the data arrives, with
  // dropping telling on_drag_data which request to finish.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(uri_list_target), time);
  return TRUE;
}

void PageWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                              guint time, gpointer self) {
  auto* me = static_cast<PageWindow*>(self);
  if (!me->drag_.inside) return;
  // Keeps the view's own handler from consuming the same data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  std::unique_ptr<char*, GStrvDeleter> uris(gtk_selection_data_get_uris(data));
  // The list is null when the data holds no URIs, so it is tested before the first entry is read.
  for (char** u = uris.get(); u && *u; ++u) {
    std::unique_ptr<char, GFreeDeleter> file(g_filename_from_uri(*u, nullptr, nullptr));
    // A URI that names no local file, such as a web link, gives null and is left out. The
    // resulting list can therefore be empty, and the event is still reported.
    if (!file) continue;
    std::unique_ptr<char, GFreeDeleter> shown(g_filename_display_name(file.get()));
    paths.emplace_back(shown.get());
  }
  // A copy stays behind for the over events, while the local list is moved into the event below.
  me->drag_.paths = paths;
  if (me->drag_.dropping) {
    // Success is TRUE and delete is FALSE, so the source application keeps its files.
    gtk_drag_finish(context, TRUE, FALSE, time);
    platform::WindowEvent drop{platform::WindowEventKind::DragDrop};
    drop.paths = std::move(paths);
    drop.x = me->drag_.x;
    drop.y = me->drag_.y;
    // Position and paths are already in the event, so the state can be cleared before the host
    // runs; a drag that follows starts afresh.
    me->drag_ = Drag{};
    me->report(drop);
    return;
  }
  if (me->drag_.want_enter) {
    // From here on, motions report over events.
    me->drag_.want_enter = false;
    platform::WindowEvent enter{platform::WindowEventKind::DragEnter};
    enter.paths = std::move(paths);
    enter.x = me->drag_.x;
    enter.y = me->drag_.y;
    me->report(enter);
  }
}

}  // namespace norvel::shell::gtk
