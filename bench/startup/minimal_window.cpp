// The smallest window that shows a page with the engine the program's windows use: one toplevel
// holding one web view, shown at once, loading the local page named on the command line.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TITLE PAGE-URI\n", argv[0]);
    return 2;
  }
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, argv[1]);
  // The size of the program's main window, so that both paint the same area.
  gtk_window_set_default_size(window, 1400, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_main();
  return 0;
}
