// Image and conversation export: the refusals in their order, the chat-window test by the calling
// webview and its page's origin, the save dialog as the driver sees and answers it, and the write that
// keeps the old file whenever it fails.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "desktop/file_export.hpp"
#include "framework/driver_client.hpp"
#include "ipc/command_table.hpp"
#include "support/ipc_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "export-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The refusal, or nothing when there is none.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : std::string(r.error());
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file-size limit for this process while it lives: writes beyond it fail with EFBIG.
struct FileSizeLimit {
  rlimit saved{};
  void (*saved_handler)(int) = nullptr;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);
  }
};

TEST(ImageExport, DataUrlRefusalsInTheirOrder) {
  using namespace image_export;
  const std::string png = "data:image/png;base64,";
  struct Case {
    std::string filename, data_url;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      // The file name first, whatever the data.
      {"", "x", std::string(kChooseFilenameText)},
      {"a/b.png", png + "AAEC", std::string(kChooseFilenameText)},
      {"a\\b.png", png + "AAEC", std::string(kChooseFilenameText)},
      {"a\tb.png", png + "AAEC", std::string(kChooseFilenameText)},
      {"a\x7f.png", png + "AAEC", std::string(kChooseFilenameText)},
      {"a\u0085.png", png + "AAEC", std::string(kChooseFilenameText)},
      {" my image .png", png + "AAEC", ""},  // not trimmed, spaces and dots allowed
      // The header, exactly.
      {"a.png", "data:image/png;base64AAEC", std::string(kUnsupportedText)},
      {"a.png", "DATA:image/png;base64,AAEC", std::string(kUnsupportedText)},
      {"a.png", "data:image/png;charset=utf-8;base64,AAEC", std::string(kUnsupportedText)},
      {"a.png", "data:text/html;base64,AAEC", std::string(kUnsupportedText)},
      // The extension: after the last dot, or the whole name; any case.
      {"png", png + "AAEC", ""},
      {"A.PNG", png + "AAEC", ""},
      {"a.", png + "AAEC", std::string(kExtensionText)},
      {"a.jpg", png + "AAEC", std::string(kExtensionText)},
      {"a.png.svg", png + "AAEC", std::string(kExtensionText)},
      {"a.jpg", "data:image/jpeg;base64,AAEC", ""},
      {"a.JPEG", "data:image/jpeg;base64,AAEC", ""},
      {"a.tif", "data:image/tiff;base64,AAEC", ""},
      {"a.ico", "data:image/vnd.microsoft.icon;base64,AAEC", ""},
      {"a.ico", "data:image/x-icon;base64,AAEC", ""},
      {"a.svg", "data:image/svg+xml;base64,AAEC", ""},
      // Strict base64.
      {"a.png", png + "AA\nEC", std::string(kInvalidDataText)},
      {"a.png", png + "AAE", std::string(kInvalidDataText)},
      {"a.png", png + "AAF=", std::string(kInvalidDataText)},  // bits after the last byte
      {"a.png", png + "A===", std::string(kInvalidDataText)},
      {"a.png", png + "AA=A", std::string(kInvalidDataText)},
      {"a.png", png + "AA-_", std::string(kInvalidDataText)},
      {"a.png", png + "AA==", ""},
      {"a.png", png, std::string(kSizeText)},
  };
  for (const Case& c : cases) {
    auto r = parse_data_url(c.filename, c.data_url);
    if (c.refusal.empty())
      EXPECT_TRUE(r) << c.filename << " " << c.data_url << ": " << r.error();
    else
      EXPECT_EQ(error_of(r), c.refusal) << c.filename << " " << c.data_url;
  }
  EXPECT_EQ(parse_data_url("a.png", png + "AAEC"), std::string("\x00\x01\x02", 3));
}

TEST(ImageExport, SizeLimits) {
  using namespace image_export;
  const std::string png = "data:image/png;base64,";
  // The length limit counts the whole data URL: at the limit the payload is looked at (and here
  // refused for its length), one byte more is refused unread.
  std::string at_limit = png + std::string(kMaxDataUrlBytes - png.size(), 'A');
  EXPECT_EQ(error_of(parse_data_url("a.png", at_limit)), kInvalidDataText);
  at_limit += 'A';
  EXPECT_EQ(error_of(parse_data_url("a.png", at_limit)), kTooLargeText);
  at_limit = {};
  // One byte above 32 MiB decodes but is refused; 32 MiB itself passes ("AAAA" is three zero bytes).
  const std::size_t groups = kMaxImageBytes / 3;  // 32 MiB is two bytes more than these groups hold
  const std::string payload(groups * 4, 'A');
  const std::string over = png + payload + "AAAA";
  EXPECT_LE(over.size(), kMaxDataUrlBytes);
  EXPECT_EQ(error_of(parse_data_url("a.png", over)), kSizeText);
  auto decoded = parse_data_url("a.png", png + payload + "AAA=");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), kMaxImageBytes);
}

TEST(ConversationExport, KindsByTheNamesEnding) {
  using conversation::Kind;
  struct Case {
    std::string filename;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"chat.md", Kind::markdown},
      {"chat.html", Kind::html},
      {"all.brevaro-projects.json", Kind::migration},
      {".md", Kind::markdown},
      {"chat.MD", std::nullopt},
      {"chat.htm", std::nullopt},
      {"chat.json", std::nullopt},
      {"chat.txt", std::nullopt},
      {"", std::nullopt},
      {"dir/chat.md", std::nullopt},
      {"chat\n.md", std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = conversation::kind_of(c.filename);
    if (c.kind)
      EXPECT_EQ(kind.value_or(Kind::markdown), *c.kind) << c.filename;
    else
      EXPECT_EQ(error_of(kind), conversation::kChooseFilenameText) << c.filename;
  }
}

TEST(ExportWrite, ReplacesKeepsPermissionsAndWritesThroughLinks) {
  TempDir dir;
  const fs::path file = dir.path / "notes.md";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(file_export::write_replacing(file, "new text"));
  EXPECT_EQ(read(file), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const fs::path link = dir.path / "link.md";
  fs::create_symlink(file, link);
  ASSERT_TRUE(file_export::write_replacing(link, "through"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(file), "through");

  // A name near the length limit: the temporary file's name does not grow from it.
  const fs::path longest = dir.path / (std::string(250, 'n') + ".md");
  std::ofstream(longest) << "old";
  ASSERT_TRUE(file_export::write_replacing(longest, "new"));
  EXPECT_EQ(read(longest), "new");

  // New files are created; no temporary file is left anywhere.
  ASSERT_TRUE(file_export::write_replacing(dir.path / "fresh.html", "<p>x</p>"));
  EXPECT_EQ(read(dir.path / "fresh.html"), "<p>x</p>");
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST(ExportWrite, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const fs::path file = dir.path / "chat.md";
  std::ofstream(file) << "the conversation saved last week";
  {
    FileSizeLimit limit(1024);
    auto written = file_export::write_replacing(file, std::string(4096, 'x'));
    EXPECT_EQ(error_of(written), "File too large (os error 27)");
  }
  EXPECT_EQ(read(file), "the conversation saved last week");
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_EQ(entry.path(), file) << "no temporary file is left";

  // A folder in the way stays a folder.
  fs::create_directory(dir.path / "folder.md");
  EXPECT_EQ(error_of(file_export::write_replacing(dir.path / "folder.md", "x")),
            "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir.path / "folder.md"));
  // A folder that does not exist.
  EXPECT_EQ(error_of(file_export::write_replacing(dir.path / "missing" / "a.md", "x")),
            "No such file or directory (os error 2)");
}

// The commands as pages call them, with the driver answering the save dialog.
class ExportCommands : public ::testing::Test {
 protected:
  ExportCommands()
      : app(
            [] {
              ipc::CommandTable t;
              file_export::install_export_commands(t);
              return t;
            }(),
            testrig::Options{.env_mode = testrig::Env::folders, .driver_socket = true}) {
    auto connected = framework::DriverClient::connect(app.app->driver_socket().string());
    EXPECT_TRUE(connected) << connected.error();
    driver.emplace(std::move(*connected));
    EXPECT_TRUE(driver->request(json::object{{"op", "subscribe"}}));
  }

  // The next save dialog the driver is shown, answered with `answer`.
  json::object answer_dialog(json::value answer) {
    auto notice = driver->next_notice(std::string("dialog"), 60s);
    EXPECT_TRUE(notice) << notice.error();
    if (!notice)
      return {};
    EXPECT_TRUE(driver->request(json::object{
        {"op", "answer_dialog"}, {"dialog", notice->at("dialog")}, {"answer", std::move(answer)}}));
    return *notice;
  }
  bool dialog_shown() { return driver->next_notice(std::string("dialog"), 100ms).has_value(); }

  TempDir dir;
  ipctest::TestApp app;
  std::optional<framework::DriverClient> driver;
};

TEST_F(ExportCommands, OnlyTheApplicationsOwnPagesInChatWindowsExport) {
  auto& h = app.handle;
  ASSERT_TRUE(h.create_window("main-2", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(h.create_window("main-chat-ses_1", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(h.create_window("mainx", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(h.create_window("main-", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(h.create_window("workflow-1", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(h.create_window("loading", framework::WebviewUrl::app("/loading.html")));
  ASSERT_TRUE(h.create_window("main-3", framework::WebviewUrl::external("https://example.org/chat")));
  auto main = h.get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->add_child_webview("bv-browser-panel-a",
                                      framework::WebviewUrl::external("https://a.test/"), {}, {}));
  const std::string image = std::string(image_export::kChatOnlyText);
  const std::string chat = std::string(conversation::kChatOnlyText);
  struct Case {
    std::string webview;
    bool chat_window;
  };
  for (const Case& c : std::initializer_list<Case>{{"mainx", false},
                                                   {"workflow-1", false},
                                                   {"loading", false},
                                                   {"main-3", false},
                                                   {"bv-browser-panel-a", false},
                                                   {"main-2", true},
                                                   {"main-chat-ses_1", true},
                                                   {"main-", true}}) {
    // Refused before any other check, even with arguments that would fail them.
    auto image_reply = app.call("save_image", json::object{{"filename", ""}, {"data", ""}}, c.webview);
    auto chat_reply =
        app.call("save_conversation", json::object{{"filename", ""}, {"content", ""}}, c.webview);
    if (c.chat_window) {
      EXPECT_EQ(image_reply, err(image_export::kChooseFilenameText)) << c.webview;
      EXPECT_EQ(chat_reply, err(conversation::kChooseFilenameText)) << c.webview;
    } else {
      EXPECT_EQ(image_reply, err(image)) << c.webview;
      EXPECT_EQ(chat_reply, err(chat)) << c.webview;
    }
  }
  EXPECT_FALSE(dialog_shown());
}

TEST_F(ExportCommands, TheDialogDecides) {
  const fs::path target = dir.path / "picked.md";
  // A chosen path: written, and the dialog had the title and the suggested name only.
  auto pending =
      app.invoke("save_conversation", json::object{{"filename", "Chat 1.md"}, {"content", "# Hi\n"}});
  json::object shown = answer_dialog(json::value(target.string()));
  EXPECT_EQ(shown.at("kind"), "save");
  EXPECT_EQ(shown.at("title"), "Save conversation");
  EXPECT_EQ(shown.at("options"),
            (json::object{{"title", "Save conversation"}, {"defaultPath", "Chat 1.md"}}));
  EXPECT_EQ(pending.get(), ok(true));
  EXPECT_EQ(read(target), "# Hi\n");

  // Cancelled: false, nothing written.
  pending = app.invoke("save_conversation", json::object{{"filename", "x.html"}, {"content", "<p>new</p>"}});
  answer_dialog(nullptr);
  EXPECT_EQ(pending.get(), ok(false));
  EXPECT_EQ(read(target), "# Hi\n");

  // An answer that is no path.
  pending = app.invoke("save_conversation", json::object{{"filename", "x.md"}, {"content", "x"}});
  answer_dialog(json::value("relative/x.md"));
  EXPECT_EQ(pending.get(), err(file_export::kNotAFilePathText));

  // The migration kind and its own title; its size limit is checked before the dialog.
  pending = app.invoke("save_conversation",
                       json::object{{"filename", "all.brevaro-projects.json"}, {"content", "{}"}});
  EXPECT_EQ(answer_dialog(nullptr).at("title"), "Save project migration");
  EXPECT_EQ(pending.get(), ok(false));
  EXPECT_EQ(app.invoke("save_conversation",
                       json::object{{"filename", "all.brevaro-projects.json"},
                                    {"content", std::string(conversation::kMaxMigrationBytes + 1, ' ')}})
                .get(60s),
            err(conversation::kMigrationTooLargeText));
  EXPECT_FALSE(dialog_shown());
  pending = app.invoke("save_conversation",
                       json::object{{"filename", "all.brevaro-projects.json"},
                                    {"content", std::string(conversation::kMaxMigrationBytes, ' ')}});
  answer_dialog(nullptr);
  EXPECT_EQ(pending.get(60s), ok(false));

  // An image, decoded and written as bytes.
  const fs::path picture = dir.path / "chart.PNG";
  pending = app.invoke(
      "save_image", json::object{{"filename", "chart.png"}, {"data", "data:image/png;base64,iVBORw0KGgo="}});
  EXPECT_EQ(answer_dialog(json::value(picture.string())).at("title"), "Save image");
  EXPECT_EQ(pending.get(), ok(true));
  EXPECT_EQ(read(picture), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(
      app.call("save_image", json::object{{"filename", "chart.png"}, {"data", "data:image/png;base64,@@@@"}}),
      err(image_export::kInvalidDataText));
  EXPECT_FALSE(dialog_shown());
}

}  // namespace
