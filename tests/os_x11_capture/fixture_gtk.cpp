// A GTK 3 application for the capture tests' accessible-text cases.
//
//   fixture_gtk --twins TITLE        two windows of this one process, both titled TITLE, the first
//                                    showing "First twin text", the second "Second twin text"
//   fixture_gtk --list N [--title T] one window with a scrolled list of N rows "Row 0" ... "Row N-1",
//                                    of which only the first few are in view
//               [--title-repeat K]   its title T written K times over (a title longer than a
//                                    command line may carry)
//   fixture_gtk --notebook TITLE     one window: a notebook with hidden tabs whose page holds the
//                                    label "Page label" and a text view of "Page text view text",
//                                    and beside the notebook the label "Beside label"; a second page,
//                                    not shown, holds the label "Hidden page label"
//   fixture_gtk --scrolled KIND      one window titled "Lyceo Scrolled": the label "Above label", a
//                                    view 120 pixels high onto a column of 40 rows "Row 0" ...
//                                    "Row 39" of 30 pixels each (KIND "listbox" a list box, "box" a
//                                    box), scrolled down by 300 pixels so that rows 10 to 13 are in
//                                    view, and the label "Below label"
//   fixture_gtk --stand-in WHAT      one window titled "Lyceo Stand-in": the labels "Before label" and
//                                    "After label" around a node named "Stand-in node" that answers
//                                    as the accessibility library answers a call that failed: WHAT
//                                    "defunct" gives a state set of "defunct", "negative" a child
//                                    count of -1
//
// Once every window is mapped and drawn it prints "window <X id> [<X id>] pid <pid>" on one line and
// runs until its standard input closes.

#include <gdk/gdkx.h>
#include <gtk/gtk-a11y.h>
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

// The scrolled view's height and its column's rows, and how far down it is scrolled (the view's
// adjustment, once there is one).
constexpr int scrolled_view_height = 120;
constexpr int scrolled_row_height = 30;
constexpr int scrolled_rows = 40;
constexpr double scrolled_by = 300;
GtkAdjustment* scrolled_adjustment = nullptr;

gboolean announce(gpointer) {
  if (announced)
    return G_SOURCE_REMOVE;
  // A scrolled view is announced once it shows the rows it was scrolled to.
  if (scrolled_adjustment != nullptr && gtk_adjustment_get_value(scrolled_adjustment) != scrolled_by)
    return G_SOURCE_CONTINUE;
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

GtkWidget* notebook_page() {
  GtkWidget* notebook = gtk_notebook_new();
  // Without its tabs the notebook's page has no place of its own: its node says (-1,-1,-1,-1).
  gtk_notebook_set_show_tabs(GTK_NOTEBOOK(notebook), FALSE);
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(page), gtk_label_new("Page label"), FALSE, FALSE, 0);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "Page text view text", -1);
  gtk_box_pack_start(GTK_BOX(page), view, TRUE, TRUE, 0);
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page, gtk_label_new("Tab"));
  GtkWidget* hidden = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(hidden), gtk_label_new("Hidden page label"), FALSE, FALSE, 0);
  gtk_notebook_append_page(GTK_NOTEBOOK(notebook), hidden, gtk_label_new("Other tab"));
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_box_pack_start(GTK_BOX(row), notebook, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new("Beside label"), FALSE, FALSE, 0);
  return row;
}

// A column of rows in a scrolled window, which puts it in a viewport. Scrolled further down than the
// viewport is high, the viewport's node answers that it is not showing, with no place, while the
// rows in view answer showing where they are.

// Puts the view in place once the column's height is known (the value is held to what fits before).
void scroll_into_place(GtkAdjustment* adjustment, gpointer) {
  if (gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment) >= scrolled_by &&
      gtk_adjustment_get_value(adjustment) != scrolled_by)
    gtk_adjustment_set_value(adjustment, scrolled_by);
}

GtkWidget* scrolled_column(const std::string& kind) {
  GtkWidget* rows = kind == "box" ? gtk_box_new(GTK_ORIENTATION_VERTICAL, 0) : gtk_list_box_new();
  for (int k = 0; k < scrolled_rows; ++k) {
    GtkWidget* label = gtk_label_new(("Row " + std::to_string(k)).c_str());
    // A list box's row pads its label: the row is given the height, taller than the padded label.
    GtkWidget* row = kind == "box" ? label : gtk_list_box_row_new();
    gtk_widget_set_size_request(row, -1, scrolled_row_height);
    if (row != label)
      gtk_container_add(GTK_CONTAINER(row), label);
    gtk_container_add(GTK_CONTAINER(rows), row);
  }
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
  gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), scrolled_view_height);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), scrolled_view_height);
  gtk_container_add(GTK_CONTAINER(scrolled), rows);
  scrolled_adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
  g_signal_connect(scrolled_adjustment, "changed", G_CALLBACK(scroll_into_place), nullptr);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(column), gtk_label_new("Above label"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), scrolled, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), gtk_label_new("Below label"), FALSE, FALSE, 0);
  return column;
}

// The stand-in node: a widget whose accessible answers what the library makes of a call that got no
// reply (a state set of "defunct" alone) or of a count that failed (-1).
enum class StandInAnswer { defunct, negative };
StandInAnswer stand_in_answer = StandInAnswer::defunct;

struct StandInAccessible {
  GtkWidgetAccessible parent;
};
struct StandInAccessibleClass {
  GtkWidgetAccessibleClass parent_class;
};
G_DEFINE_TYPE(StandInAccessible, stand_in_accessible, GTK_TYPE_WIDGET_ACCESSIBLE)

AtkStateSet* stand_in_state_set(AtkObject* object) {
  if (stand_in_answer != StandInAnswer::defunct)
    return ATK_OBJECT_CLASS(stand_in_accessible_parent_class)->ref_state_set(object);
  AtkStateSet* set = atk_state_set_new();
  atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
  return set;
}

gint stand_in_child_count(AtkObject* object) {
  if (stand_in_answer == StandInAnswer::negative)
    return -1;
  return ATK_OBJECT_CLASS(stand_in_accessible_parent_class)->get_n_children(object);
}

void stand_in_accessible_class_init(StandInAccessibleClass* klass) {
  ATK_OBJECT_CLASS(klass)->ref_state_set = stand_in_state_set;
  ATK_OBJECT_CLASS(klass)->get_n_children = stand_in_child_count;
}
void stand_in_accessible_init(StandInAccessible*) {}

struct StandIn {
  GtkDrawingArea parent;
};
struct StandInClass {
  GtkDrawingAreaClass parent_class;
};
G_DEFINE_TYPE(StandIn, stand_in, GTK_TYPE_DRAWING_AREA)

void stand_in_class_init(StandInClass* klass) {
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), stand_in_accessible_get_type());
}
void stand_in_init(StandIn*) {}

GtkWidget* stand_in_between() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_pack_start(GTK_BOX(column), gtk_label_new("Before label"), FALSE, FALSE, 0);
  GtkWidget* node = GTK_WIDGET(g_object_new(stand_in_get_type(), nullptr));
  gtk_widget_set_size_request(node, 120, 24);
  atk_object_set_name(gtk_widget_get_accessible(node), "Stand-in node");
  gtk_box_pack_start(GTK_BOX(column), node, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), gtk_label_new("After label"), FALSE, FALSE, 0);
  return column;
}

}  // namespace

int main(int argc, char** argv) {
  g_set_prgname("lyceo-capture-fixture");
  gdk_set_program_class("LyceoCaptureFixture");
  gtk_init(&argc, &argv);
  std::string twins, notebook, stand_in, scrolled, title = "Lyceo List";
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
    else if (std::strcmp(argv[i], "--notebook") == 0)
      notebook = argv[i + 1];
    else if (std::strcmp(argv[i], "--stand-in") == 0)
      stand_in = argv[i + 1];
    else if (std::strcmp(argv[i], "--scrolled") == 0)
      scrolled = argv[i + 1];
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
  } else if (!notebook.empty()) {
    GtkWidget* window = new_window(notebook, 480, 320);
    gtk_container_add(GTK_CONTAINER(window), notebook_page());
  } else if (!scrolled.empty()) {
    GtkWidget* window = new_window("Lyceo Scrolled", 360, 300);
    gtk_container_add(GTK_CONTAINER(window), scrolled_column(scrolled));
  } else if (!stand_in.empty()) {
    stand_in_answer = stand_in == "negative" ? StandInAnswer::negative : StandInAnswer::defunct;
    GtkWidget* window = new_window("Lyceo Stand-in", 360, 240);
    gtk_container_add(GTK_CONTAINER(window), stand_in_between());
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
