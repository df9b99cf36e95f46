#include "framework_webkitgtk/gtk_dialogs.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace framework_webkitgtk {

namespace {

namespace json = boost::json;
using framework::Json;

// The buttons a dialog kind shows when the request names none, as the headless backend's driver
// answers them: a message is acknowledged with "Ok"; ask and confirm answer true or false.
constexpr const char* kOkLabel = "Ok";
constexpr const char* kYesLabel = "Yes";
constexpr const char* kNoLabel = "No";
constexpr const char* kCancelLabel = "Cancel";

const json::object* options_of(const framework::DialogRequest& request) {
  return request.options.if_object();
}

std::string string_option(const framework::DialogRequest& request, std::string_view key) {
  if (const auto* o = options_of(request))
    if (const auto* v = o->if_contains(key); v && v->is_string())
      return std::string(v->get_string());
  return {};
}

bool bool_option(const framework::DialogRequest& request, std::string_view key) {
  if (const auto* o = options_of(request))
    if (const auto* v = o->if_contains(key); v && v->is_bool())
      return v->get_bool();
  return false;
}

// The answer, held until the dialog goes away; whatever ends the dialog answers once, and a dialog
// destroyed without a response (its parent window closed) counts as dismissed.
struct Pending {
  framework::DialogAnswer answer;
  bool answered = false;
  void give(Json value) {
    if (answered)
      return;
    answered = true;
    auto done = std::move(answer);
    answer = nullptr;
    if (done)
      done(std::move(value));
  }
};

// --- message, ask, confirm

struct MessageDialog {
  Pending pending;
  std::string kind;
  std::vector<std::string> labels;  // by response id
};

GtkMessageType message_type(const framework::DialogRequest& request) {
  if (request.kind == "ask" || request.kind == "confirm")
    return GTK_MESSAGE_QUESTION;
  const std::string kind = string_option(request, "kind");
  if (kind == "warning")
    return GTK_MESSAGE_WARNING;
  if (kind == "error")
    return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// The buttons' labels, the accepting one first. A message shows the request's "buttons" (or its
// "okLabel" and "cancelLabel"); ask and confirm show a yes and a no button under their own labels
// unless the request names others.
std::vector<std::string> button_labels(const framework::DialogRequest& request) {
  std::vector<std::string> labels;
  if (const auto* o = options_of(request))
    if (const auto* b = o->if_contains("buttons"); b && b->is_array())
      for (const auto& v : b->get_array())
        if (v.is_string() && !v.get_string().empty())
          labels.emplace_back(v.get_string());
  if (!labels.empty())
    return labels;
  const bool question = request.kind == "ask" || request.kind == "confirm";
  std::string ok = string_option(request, "okLabel");
  std::string cancel = string_option(request, "cancelLabel");
  if (ok.empty())
    ok = request.kind == "ask" ? kYesLabel : kOkLabel;
  labels.push_back(ok);
  if (question && cancel.empty())
    cancel = request.kind == "ask" ? kNoLabel : kCancelLabel;
  if (!cancel.empty())
    labels.push_back(cancel);
  return labels;
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<MessageDialog*>(data);
  Json answer = nullptr;
  if (response >= 0 && static_cast<std::size_t>(response) < self->labels.size()) {
    if (self->kind == "ask" || self->kind == "confirm")
      answer = response == 0;
    else
      answer = json::string(self->labels[static_cast<std::size_t>(response)]);
  }
  self->pending.give(std::move(answer));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_message_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<MessageDialog*>(data);
  self->pending.give(nullptr);
  delete self;
}

void show_message(GtkWindow* parent, const framework::DialogRequest& request,
                  framework::DialogAnswer answer) {
  auto* self = new MessageDialog{{std::move(answer)}, request.kind, button_labels(request)};
  // The texts are the caller's, never a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                             message_type(request), GTK_BUTTONS_NONE, "%s", request.message.c_str());
  if (!request.title.empty())
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  for (std::size_t i = 0; i < self->labels.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), self->labels[i].c_str(), static_cast<gint>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  if (parent)
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), self);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroyed), self);
  gtk_widget_show(dialog);
}

// --- open, save

struct FileDialog {
  Pending pending;
  bool save = false;
  bool multiple = false;
};

std::string path_of(GFile* file) {
  std::string out;
  if (char* path = g_file_get_path(file)) {
    out = path;
    g_free(path);
  }
  return out;
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDialog> self(static_cast<FileDialog*>(data));
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (self->multiple) {
      json::array paths;
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* f = files; f != nullptr; f = f->next)
        if (std::string p = path_of(G_FILE(f->data)); !p.empty())
          paths.emplace_back(p);
      g_slist_free_full(files, g_object_unref);
      // A choice of files that are not local (no path) is no answer the page can use.
      if (!paths.empty())
        answer = std::move(paths);
    } else if (GFile* file = gtk_file_chooser_get_file(chooser)) {
      if (std::string p = path_of(file); !p.empty())
        answer = json::string(p);
      g_object_unref(file);
    }
  }
  self->pending.give(std::move(answer));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

// "filters": [{"name": "Markdown", "extensions": ["md", "markdown"]}, ...]
void add_filters(GtkFileChooser* chooser, const framework::DialogRequest& request) {
  const auto* o = options_of(request);
  const auto* filters = o ? o->if_contains("filters") : nullptr;
  if (filters == nullptr || !filters->is_array())
    return;
  for (const auto& f : filters->get_array()) {
    const auto* filter = f.if_object();
    if (filter == nullptr)
      continue;
    const auto* extensions = filter->if_contains("extensions");
    if (extensions == nullptr || !extensions->is_array())
      continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    std::string name;
    if (const auto* n = filter->if_contains("name"); n && n->is_string())
      name = std::string(n->get_string());
    for (const auto& e : extensions->get_array()) {
      if (!e.is_string())
        continue;
      std::string ext(e.get_string());
      if (ext == "*" || ext.empty()) {
        gtk_file_filter_add_pattern(gtk_filter, "*");
        continue;
      }
      // Extensions match whatever their case, as they do on the desktops pages are written for.
      std::string pattern = "*.";
      for (char c : ext) {
        const auto lower = static_cast<char>(g_ascii_tolower(c));
        const auto upper = static_cast<char>(g_ascii_toupper(c));
        if (lower == upper) {
          // A character a pattern would read as its own syntax stands for itself.
          if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            pattern += '[', pattern += c, pattern += ']';
          else
            pattern += c;
        } else {
          pattern += '[', pattern += lower, pattern += upper, pattern += ']';
        }
      }
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_filter_set_name(gtk_filter, name.c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// "defaultPath": a folder to start in, or a file: its folder and, when saving, its name.
void apply_default_path(GtkFileChooser* chooser, const framework::DialogRequest& request, bool save) {
  const std::string given = string_option(request, "defaultPath");
  if (given.empty())
    return;
  if (!g_path_is_absolute(given.c_str())) {
    if (save) {
      gchar* base = g_path_get_basename(given.c_str());
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(base);
    }
    return;
  }
  if (g_file_test(given.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, given.c_str());
    return;
  }
  gchar* folder = g_path_get_dirname(given.c_str());
  if (g_file_test(folder, G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, folder);
  g_free(folder);
  if (save) {
    gchar* base = g_path_get_basename(given.c_str());
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(base);
  } else if (g_file_test(given.c_str(), G_FILE_TEST_EXISTS)) {
    gtk_file_chooser_select_filename(chooser, given.c_str());
  }
}

void show_file_chooser(GtkWindow* parent, const framework::DialogRequest& request,
                       framework::DialogAnswer answer) {
  const bool save = request.kind == "save";
  const bool directory = !save && bool_option(request, "directory");
  auto* self = new FileDialog{{std::move(answer)}, save, !save && bool_option(request, "multiple")};
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = request.title.empty() ? string_option(request, "title") : request.title;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, self->multiple);
  if (save)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!directory)
    add_filters(chooser, request);
  apply_default_path(chooser, request, save);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), self);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void show_gtk_dialog(GtkWindow* parent, const framework::DialogRequest& request,
                     framework::DialogAnswer answer) {
  if (request.kind == "open" || request.kind == "save") {
    show_file_chooser(parent, request, std::move(answer));
    return;
  }
  // Every other kind is a message with buttons; an unknown one is shown as a plain message.
  show_message(parent, request, std::move(answer));
}

}  // namespace framework_webkitgtk
