// The start-up benchmark's baseline: a bare GTK window with one WebKitGTK
// view, sized like the application's, that loads the same built interface
// from file:// and reports when it has rendered (see window_probe.h).
//
//   probe_window <index.html> [--mode=exit|pss]
#include "window_probe.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: probe_window <index.html> [--mode=exit|pss]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  static bench::Probe probe;
  probe.mode = bench::mode_from_args(argc, argv);
  probe.quit = [] { gtk_main_quit(); };

  WebKitSettings* settings = webkit_settings_new();
  // The interface is a module script; from file:// it needs these to load.
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1060, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  bench::watch(WEBKIT_WEB_VIEW(view), &probe);
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(argv[1]).c_str(), nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
