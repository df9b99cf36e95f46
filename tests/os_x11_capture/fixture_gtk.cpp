// A GTK 3 application for the capture tests' accessible-text cases.
//
//   fixture_gtk --twins TITLE        two windows of this one process, both titled TITLE, the first
//                                    showing "First twin text", the second "Second twin text"
//   fixture_gtk --list N [--title T] one window with a scrolled list of N rows "Row 0" ... "Row N-1",
//                                    of which only the first few are in view
//               [--title-repeat K]   its title T written K times over (a title longer than a
//                                    command line may carry)
//
// Once every window is mapped and drawn it prints "window <X id> [<X id>] pid <pid>" on one line and
// runs until its standard input closes.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<GtkWidget*> windows;
int drawn_count = 0;
bool announced = false;

gboolean announce(gpointer) {
  if (announced)
    return G_SOURCE_REMOVE;
  announced = true;
  std::printf("window");
  for (GtkWidget* w : windows)
    std::printf(" %lu", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
  std::printf(" pid %d\n", ::getpid());
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean drawn(GtkWidget* widget, cairo_t*, gpointer) {
  if (g_object_get_data(G_OBJECT(widget), "drawn") == nullptr) {
    g_object_set_data(G_OBJECT(widget), "drawn", widget);
    if (++drawn_count == static_cast<int>(windows.size()))
      g_timeout_add(200, announce, nullptr);
  }
  return FALSE;
}

gboolean input_closed(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

GtkWidget* new_window(const std::string& title, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "draw", G_CALLBACK(drawn), nullptr);
  windows.push_back(window);
  return window;
}

GtkWidget* list_of(int rows) {
  GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
  for (int k = 0; k < rows; ++k) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    const std::string text = "Row " + std::to_string(k);
    gtk_list_store_set(store, &it, 0, text.c_str(), -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  gtk_tree_view_append_column(
      GTK_TREE_VIEW(view),
      gtk_tree_view_column_new_with_attributes("Rows", gtk_cell_renderer_text_new(), "text", 0, nullptr));
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  return scrolled;
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("lyceo-capture-fixture");
  gdk_set_program_class("LyceoCaptureFixture");
  gtk_init(&argc, &argv);
  std::string twins, title = "Lyceo List";
  int rows = 0;
  int repeat = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--twins") == 0)
      twins = argv[i + 1];
    else if (std::strcmp(argv[i], "--list") == 0)
      rows = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--title") == 0)
      title = argv[i + 1];
    else if (std::strcmp(argv[i], "--title-repeat") == 0)
      repeat = std::atoi(argv[i + 1]);
  }
  if (repeat > 1) {
    std::string once = title;
    title.reserve(once.size() * static_cast<std::size_t>(repeat));
    for (int k = 1; k < repeat; ++k)
      title += once;
  }
  if (!twins.empty()) {
    for (const char* text : {"First twin text", "Second twin text"}) {
      GtkWidget* window = new_window(twins, 360, 240);
      gtk_container_add(GTK_CONTAINER(window), gtk_label_new(text));
    }
  } else {
    GtkWidget* window = new_window(title, 400, 400);
    gtk_container_add(GTK_CONTAINER(window), list_of(rows));
  }
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_HUP | G_IO_IN | G_IO_ERR), input_closed, nullptr);
  for (GtkWidget* w : windows)
    gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
