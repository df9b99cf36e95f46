// Native dialogs on GTK, driven as a user would: the test finds the dialog among the toplevel
// windows, reads what it shows and presses its buttons.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "framework_webkitgtk/gtk_dialogs.hpp"
#include "gtk_rig.hpp"
#include "support/app_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using framework::DialogRequest;
using framework::Json;

// What a dialog answered: how often, and the last answer.
struct Answers {
  int count = 0;
  Json last;
  framework::DialogAnswer callback() {
    return [this](Json a) {
      ++count;
      last = std::move(a);
    };
  }
};

GtkWidget* wait_for_dialog(GType type) {
  GtkWidget* found = nullptr;
  gtkrig::pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

// The labels of the dialog's buttons, in order, and a click on the one labelled `label`.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c != nullptr; c = c->next)
    if (GTK_IS_BUTTON(c->data))
      if (const gchar* label = gtk_button_get_label(GTK_BUTTON(c->data)))
        labels.emplace_back(label);
  g_list_free(children);
  return labels;
}

bool click(GtkWidget* dialog, const std::string& label) {
  bool clicked = false;
  GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c != nullptr; c = c->next) {
    const gchar* text = GTK_IS_BUTTON(c->data) ? gtk_button_get_label(GTK_BUTTON(c->data)) : nullptr;
    // Mnemonic labels ("_Open") read without their underline.
    std::string plain;
    for (const char* p = text; p && *p; ++p)
      if (*p != '_')
        plain += *p;
    if (text && (label == text || label == plain)) {
      gtk_button_clicked(GTK_BUTTON(c->data));
      clicked = true;
      break;
    }
  }
  g_list_free(children);
  return clicked;
}

std::string message_text(GtkWidget* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool gone(GtkWidget* dialog) {
  bool still = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next)
    if (l->data == dialog && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      still = true;
  g_list_free(all);
  return !still;
}

DialogRequest message_request(std::string kind, json::object options = {}) {
  return DialogRequest{.kind = std::move(kind),
                       .title = "Brevaro could not exit",
                       .message = "The workspace is still saving. 100% %s %n",
                       .options = std::move(options)};
}

}  // namespace

// Each kind of message shows its text, title, type and buttons, answers the pressed button in the
// form the dialog facility reads, and answers once; a dialog closed without a button answers null.
TEST(GtkDialogs, MessagesAnswerTheirButtonsOnceAndNullWhenClosed) {
  LYCEO_REQUIRE_GTK();
  struct Case {
    std::string kind;
    json::object options;
    GtkMessageType type;
    std::vector<std::string> buttons;
    std::optional<std::string> press;  // none: the window is closed
    Json answer;
  };
  const std::vector<Case> cases = {
      {"message",
       {{"kind", "warning"}, {"buttons", json::array{"Retry Quit", "Reload"}}},
       GTK_MESSAGE_WARNING,
       {"Retry Quit", "Reload"},
       "Reload",
       "Reload"},
      {"message", {{"kind", "error"}, {"buttons", json::array{"OK"}}}, GTK_MESSAGE_ERROR, {"OK"}, "OK", "OK"},
      {"message", {{"kind", "info"}}, GTK_MESSAGE_INFO, {"Ok"}, "Ok", "Ok"},
      {"message", {}, GTK_MESSAGE_INFO, {"Ok"}, std::nullopt, nullptr},
      {"ask", {}, GTK_MESSAGE_QUESTION, {"Yes", "No"}, "Yes", true},
      {"ask", {}, GTK_MESSAGE_QUESTION, {"Yes", "No"}, "No", false},
      {"confirm", {}, GTK_MESSAGE_QUESTION, {"Ok", "Cancel"}, "Ok", true},
      {"confirm",
       {{"okLabel", "Delete"}, {"cancelLabel", "Keep"}},
       GTK_MESSAGE_QUESTION,
       {"Delete", "Keep"},
       "Keep",
       false},
      {"confirm", {}, GTK_MESSAGE_QUESTION, {"Ok", "Cancel"}, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + json::serialize(c.options));
    Answers answers;
    framework_webkitgtk::show_gtk_dialog(nullptr, message_request(c.kind, c.options), answers.callback());
    // Shown without waiting for the user: nothing is answered yet.
    EXPECT_EQ(answers.count, 0);
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Brevaro could not exit");
    EXPECT_EQ(message_text(dialog), "The workspace is still saving. 100% %s %n");
    GtkMessageType type{};
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(button_labels(dialog), c.buttons);
    if (c.press)
      ASSERT_TRUE(click(dialog, *c.press));
    else
      gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(gtkrig::pump_until([&] { return answers.count > 0 && gone(dialog); }));
    // The loop turns on after the dialog went: no second answer comes.
    gtkrig::pump_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(answers.count, 1);
    EXPECT_EQ(answers.last, c.answer);
  }
}

namespace {

struct Folder : fwtest::TempDir {
  fs::path file(const std::string& name) {
    std::ofstream(path / name) << name;
    return path / name;
  }
};

GtkFileChooser* wait_for_chooser() {
  GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  return dialog ? GTK_FILE_CHOOSER(dialog) : nullptr;
}

std::string current_folder(GtkFileChooser* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(chooser);
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

bool filter_takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

}  // namespace

// An open dialog starts in the default folder, offers the request's filters (extensions in any
// case), and answers every file chosen when several may be; cancelled, it answers null.
TEST(GtkDialogs, OpenOffersTheFiltersAndAnswersTheChosenFiles) {
  LYCEO_REQUIRE_GTK();
  Folder folder;
  const fs::path a = folder.file("a.md"), c = folder.file("C.MD");
  (void)folder.file("b.txt");
  const json::object options{
      {"title", "Pick notes"},
      {"multiple", true},
      {"defaultPath", folder.path.string()},
      {"filters",
       json::array{json::object{{"name", "Markdown"}, {"extensions", json::array{"md", "markdown"}}},
                   json::object{{"name", "Everything"}, {"extensions", json::array{"*"}}}}}};
  Answers answers;
  framework_webkitgtk::show_gtk_dialog(
      nullptr, DialogRequest{.kind = "open", .title = "Pick notes", .message = {}, .options = options},
      answers.callback());
  EXPECT_EQ(answers.count, 0);
  GtkFileChooser* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick notes");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  // The folder is entered as soon as it is read.
  EXPECT_TRUE(gtkrig::pump_until([&] { return current_folder(chooser) == folder.path.string(); }))
      << current_folder(chooser);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 2u);
  auto* markdown = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(markdown), "Markdown");
  EXPECT_TRUE(filter_takes(markdown, "a.md"));
  EXPECT_TRUE(filter_takes(markdown, "C.MD"));
  EXPECT_TRUE(filter_takes(markdown, "long.Markdown"));
  EXPECT_FALSE(filter_takes(markdown, "b.txt"));
  EXPECT_FALSE(filter_takes(markdown, "a.md.txt"));
  EXPECT_TRUE(filter_takes(GTK_FILE_FILTER(filters->next->data), "b.txt"));
  g_slist_free(filters);

  // Everything the filter shows, chosen once the folder's files are listed.
  ASSERT_TRUE(gtkrig::pump_until([&] {
    GSList* chosen = gtk_file_chooser_get_filenames(chooser);
    const guint n = g_slist_length(chosen);
    g_slist_free_full(chosen, g_free);
    if (n != 2)
      gtk_file_chooser_select_all(chooser);
    return n == 2;
  }));
  ASSERT_TRUE(click(GTK_WIDGET(chooser), "Open"));
  ASSERT_TRUE(gtkrig::pump_until([&] { return answers.count > 0; }));
  json::array expected{json::string(a.string()), json::string(c.string())};
  ASSERT_TRUE(answers.last.is_array()) << answers.last;
  json::array got = answers.last.as_array();
  std::sort(got.begin(), got.end(), [](auto& l, auto& r) { return l.as_string() < r.as_string(); });
  std::sort(expected.begin(), expected.end(), [](auto& l, auto& r) { return l.as_string() < r.as_string(); });
  EXPECT_EQ(got, expected);

  Answers cancelled;
  framework_webkitgtk::show_gtk_dialog(nullptr, DialogRequest{.kind = "open", .options = options},
                                       cancelled.callback());
  chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  ASSERT_TRUE(click(GTK_WIDGET(chooser), "Cancel"));
  ASSERT_TRUE(gtkrig::pump_until([&] { return cancelled.count > 0; }));
  EXPECT_EQ(cancelled.last, Json(nullptr));
  gtkrig::pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(cancelled.count, 1);
}

// A folder picker answers one folder's path; a save dialog proposes the default path's name in its
// folder and answers the path chosen.
TEST(GtkDialogs, FolderAndSaveDialogsAnswerOnePath) {
  LYCEO_REQUIRE_GTK();
  Folder folder;
  fs::create_directory(folder.path / "pets");

  Answers picked;
  framework_webkitgtk::show_gtk_dialog(
      nullptr,
      DialogRequest{
          .kind = "open",
          .title = "Choose a folder",
          .options =
              json::object{{"directory", true}, {"multiple", false}, {"defaultPath", folder.path.string()}}},
      picked.callback());
  GtkFileChooser* chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  ASSERT_TRUE(gtkrig::pump_until([&] {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ok = chosen && (folder.path / "pets").string() == chosen;
    g_free(chosen);
    if (!ok)
      gtk_file_chooser_select_filename(chooser, (folder.path / "pets").c_str());
    return ok;
  }));
  ASSERT_TRUE(click(GTK_WIDGET(chooser), "Open"));
  ASSERT_TRUE(gtkrig::pump_until([&] { return picked.count > 0; }));
  EXPECT_EQ(picked.last, Json((folder.path / "pets").string()));

  Answers saved;
  framework_webkitgtk::show_gtk_dialog(
      nullptr,
      DialogRequest{.kind = "save",
                    .title = "Save conversation",
                    .options = json::object{{"title", "Save conversation"},
                                            {"defaultPath", (folder.path / "chat.md").string()}}},
      saved.callback());
  chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save conversation");
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "chat.md");
  g_free(name);
  EXPECT_TRUE(gtkrig::pump_until([&] { return current_folder(chooser) == folder.path.string(); }));
  ASSERT_TRUE(click(GTK_WIDGET(chooser), "Save"));
  ASSERT_TRUE(gtkrig::pump_until([&] { return saved.count > 0; }));
  EXPECT_EQ(saved.last, Json((folder.path / "chat.md").string()));

  // A bare file name is proposed as the name, in whatever folder the dialog starts in.
  Answers bare;
  framework_webkitgtk::show_gtk_dialog(
      nullptr, DialogRequest{.kind = "save", .options = json::object{{"defaultPath", "report.pdf"}}},
      bare.callback());
  chooser = wait_for_chooser();
  ASSERT_NE(chooser, nullptr);
  name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "report.pdf");
  g_free(name);
  gtk_window_close(GTK_WINDOW(chooser));
  ASSERT_TRUE(gtkrig::pump_until([&] { return bare.count > 0; }));
  EXPECT_EQ(bare.last, Json(nullptr));
}
