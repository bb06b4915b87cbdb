// One top-level GTK window with its web view: the page, the bridge, close and destroy, file drops.
#pragma once

#include "shell/gtk/detail/backend_impl.hpp"
#include "shell/gtk/detail/guarded_view.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvel::shell::gtk {

class PageWindow {
 public:
  PageWindow(GtkBackend::Impl& backend, platform::WindowSpec spec);
  ~PageWindow();
  PageWindow(PageWindow const&) = delete;
  PageWindow& operator=(PageWindow const&) = delete;

  // Builds the widgets and starts loading the page.
  Result<void> build();

  std::string const& label() const { return spec_.label; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool web_process_ended() const { return web_process_ended_; }
  bool minimized() const { return minimized_; }
  bool mapped() const { return mapped_; }
  bool loaded() const { return loaded_; }
  std::shared_ptr<GuardedView> guarded_view() const { return guarded_; }

  // Runs the close request through the host; destroys the window unless a hook kept it.
  void request_close();
  void destroy();
  void start_dragging();
  void push(std::string const& message_json);
  void run_script(std::string body, std::function<void(Result<std::string>)> done);
  // Runs a script of the program's own in the top document; a failure inside the page is logged.
  Result<void> eval(std::string_view script);

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  // A frameless window that may be resized has a thin border of its own: pressing on it starts
  // the window manager's resize from that edge or corner.
  static gboolean on_border_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_border_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_border_leave(GtkWidget*, GdkEventCrossing* event, gpointer self);
  std::optional<GdkWindowEdge> border_edge(double x, double y) const;
  void show_border_cursor(std::optional<GdkWindowEdge> edge);
  bool resize_border() const;
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);

  // File drops: enter, over and drop carry the paths and the position; leave carries nothing.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);
  static gboolean emit_pending_leave(gpointer self);
  static gboolean load_own_page(gpointer self);

  // The configured size and minimum, each no larger than the monitor's work area.
  void fit_to_work_area();
 public:
  // Logical pixels, cut to the work area; a window that may not be resized by hand keeps that size.
  void resize_within_work_area(double width, double height);
 private:
  void report(platform::WindowEvent& event);
  void reattach_page();
  bool own_page(std::string_view uri) const;
  void disconnect_all();

  GtkBackend::Impl& backend_;
  platform::WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  std::shared_ptr<GuardedView> guarded_;
  std::uint64_t attachment_ = 0;
  bool web_process_ended_ = false;
  bool minimized_ = false;
  bool mapped_ = false;
  bool loaded_ = false;
  bool committed_own_ = false;
  bool destroying_ = false;
  bool filled_screen_ = false;  // maximised or full screen: no border to resize by
  std::optional<GdkWindowEdge> cursor_edge_;
  guint reload_source_ = 0;

  struct Drag {
    bool inside = false;
    bool dropping = false;
    bool want_enter = false;
    double x = 0, y = 0;
    std::vector<std::string> paths;
    guint leave_source = 0;
  } drag_;
};

}  // namespace norvel::shell::gtk
