// The page events of a panel: which navigations may happen, the download names and paths, and the
// page loads that fill the registry and release an agent's epoch guard.

#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "browser_panel/page_events.hpp"
#include "browser_panel/panel_state.hpp"
#include "computer/control_state.hpp"
#include "support/app_rig.hpp"

namespace panel_page_event_tests {

using namespace browser_panel;
namespace fs = std::filesystem;

// Sets computer use's control word for one test and puts the old one back.
struct ControlWord {
  explicit ControlWord(std::uint64_t word) : old(computer::control::control_word().exchange(word)) {}
  ~ControlWord() { computer::control::control_word().store(old); }
  void set(std::uint64_t word) { computer::control::control_word().store(word); }
  std::uint64_t old;
};

// `n` euro signs, percent-encoded or not.
std::string euros(int n, bool encoded = false) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += encoded ? "%E2%82%AC" : "\xe2\x82\xac";
  return out;
}

TEST(DownloadFileName, TheLastSegmentDecodedAndKeptInsideItsFolder) {
  struct Case {
    std::string url, name;
  };
  const std::string long_name(300, 'x');
  const Case cases[] = {
      {"https://h.test/files/report%20final.pdf", "report final.pdf"},
      {"https://h.test/files/", "download"},
      {"https://h.test", "download"},
      {"https://h.test/a/%2F%2F", "download"},
      {"https://h.test/.env", "env"},
      {"https://h.test/archive.tar.gz", "archive.tar.gz"},
      {"https://h.test/README", "README"},
      {"https://h.test/100%", "100%"},
      {"https://h.test/%zz", "%zz"},
      {"https://h.test/%e2%82%ac", "\xe2\x82\xac"},
      {"https://h.test/%ff", "\xef\xbf\xbd"},
      {"https://h.test/" + long_name, std::string(180, 'x')},
      // 100 characters of 3 bytes each: cut to whole characters within the bytes a file name may
      // have, with room for a number.
      {"https://h.test/" + euros(100), euros(81)},
      {"https://h.test/" + euros(80) + "ab", euros(80) + "ab"},
      {"https://h.test/a" + euros(81), "a" + euros(81)},
      {"https://h.test/ab" + euros(81), "ab" + euros(80)},
      // Names that would leave the folder or name it: separators and dots never survive.
      {"https://h.test/..%2F..%2Fetc%2Fpasswd", "etcpasswd"},
      {"https://h.test/%2E%2E", "download"},
      {"https://h.test/%2e%2e%2f%2e%2e%5cboot.ini", "boot.ini"},
      {"https://h.test/a%5C..%5C..%5Cwin.ini", "a....win.ini"},
      {"https://h.test/%00%00x", "x"},
      {"https://h.test/%20%20.hidden%20", ".hidden"},  // dots go before the trim
      {"https://h.test/...", "download"},
      {"mailto:someone@h.test", "download"},
  };
  for (const auto& c : cases) {
    const std::string name = download_file_name(c.url);
    EXPECT_EQ(name, c.name) << c.url;
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_NE(name, "..");
    const fs::path joined = fs::path("/downloads") / name;
    EXPECT_EQ(joined.parent_path(), fs::path("/downloads")) << c.url;
  }
}

TEST(DownloadPath, NumbersFreeNamesAndNeverHandsOutAnExistingFile) {
  fwtest::TempDir dir;
  auto touch = [&](const std::string& name) { std::ofstream(dir.path / name) << "old"; };
  EXPECT_EQ(download_path(dir.path, "report final.pdf"), dir.path / "report final.pdf");
  // The first call reserved its name: a second download of the same name gets the next one.
  EXPECT_EQ(download_path(dir.path, "report final.pdf"), dir.path / "report final (2).pdf");
  EXPECT_EQ(download_path(dir.path, "report final.pdf"), dir.path / "report final (3).pdf");
  touch("archive.tar.gz");
  EXPECT_EQ(download_path(dir.path, "archive.tar.gz"), dir.path / "archive.tar (2).gz");
  touch("README");
  EXPECT_EQ(download_path(dir.path, "README"), dir.path / "README (2)");
  // A cut long name gets its number after the cut.
  const std::string cut(180, 'x');
  touch(cut);
  EXPECT_EQ(download_path(dir.path, cut), dir.path / (cut + " (2)"));
  // A name of many-byte characters fits the file system, numbered too: each path is reserved.
  const std::string wide = download_file_name("https://h.test/" + euros(100, true) + ".pdf");
  for (int copy = 0; copy < 2; ++copy) {
    const fs::path reserved = download_path(dir.path, wide);
    EXPECT_TRUE(fs::exists(reserved)) << reserved;
    EXPECT_LE(reserved.filename().string().size(), 255u);
  }

  // Every numbered name taken as well as the plain one: a free name, and the old files untouched.
  touch("full.txt");
  for (int n = 2; n <= 999; ++n)
    touch("full (" + std::to_string(n) + ").txt");
  const fs::path chosen = download_path(dir.path, "full.txt");
  EXPECT_EQ(chosen.parent_path(), dir.path);
  EXPECT_TRUE(chosen.filename().string().starts_with("full (")) << chosen;
  EXPECT_TRUE(chosen.filename().string().ends_with(").txt")) << chosen;
  EXPECT_EQ(fs::file_size(chosen), 0u);
  std::ifstream old(dir.path / "full.txt");
  std::string text;
  old >> text;
  EXPECT_EQ(text, "old");
}

TEST(AllowNavigation, SchemesShellHostsAndTheAgentsEpoch) {
  ControlWord word(2 * 7);
  auto open = make_epoch_guard(std::nullopt);
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/", true},
      {"http://example.com/", true},
      {"about:blank", true},
      {"file:///etc/passwd", false},
      {"data:text/html,x", false},
      {"javascript:alert(1)", false},
      {"http://app.localhost/index.html", false},
      {"https://ipc.localhost/x", false},
      {"http://mcp-app.localhost/", false},
      {"http://localhost:3000/", true},
      {"not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allow_navigation(open, c.url), c.allowed) << c.url;

  // An agent's panel navigates only while computer use is at its epoch and not paused.
  auto guard = make_epoch_guard(7);
  EXPECT_TRUE(allow_navigation(guard, "https://example.com/"));
  word.set(2 * 7 + 1);  // paused at the same epoch
  EXPECT_FALSE(allow_navigation(guard, "https://example.com/"));
  EXPECT_TRUE(**guard->lock());
  word.set(2 * 7);
  EXPECT_TRUE(allow_navigation(guard, "https://example.com/"));
  // Moved on to another epoch: that navigation is refused, and the panel is the user's from then on.
  word.set(2 * 8 + 1);
  EXPECT_FALSE(allow_navigation(guard, "https://example.com/"));
  EXPECT_TRUE(allow_navigation(guard, "https://example.com/next"));
  EXPECT_FALSE(allow_navigation(guard, "file:///x"));
}

class PageLoads : public ::testing::Test {
 protected:
  void SetUp() override {
    app = rig.handle;
    app.manage_with<BrowserPanelState>();
    auto main = app.create_window("main", framework::WebviewUrl::app("/index.html"));
    ASSERT_TRUE(main);
    auto panel = main->add_child_webview(panel_label("a"), framework::WebviewUrl::external("https://a.test/"),
                                         {0, 0}, {10, 10});
    ASSERT_TRUE(panel);
    webview.emplace(*panel);
    app.listen(std::string(loaded_event), [this](const framework::Event& e) {
      std::lock_guard lock(mutex);
      loaded.push_back(e.payload);
    });
  }
  void load(framework::PageLoadEvent::Kind kind, std::string url) {
    on_page_load(app, guard, *webview, framework::PageLoadEvent{kind, std::move(url)});
  }
  std::optional<bool> loaded_flag() {
    auto r = app.state<BrowserPanelState>().registry.lock();
    auto it = (*r)->loaded.find(panel_label("a"));
    return it == (*r)->loaded.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::size_t loaded_count() {
    std::lock_guard lock(mutex);
    return loaded.size();
  }

  // Before the application: its listener may still run while the application shuts down.
  std::mutex mutex;
  std::vector<boost::json::value> loaded;
  testrig::App rig;
  framework::AppHandle app;
  std::optional<framework::Webview> webview;
  PanelEpochGuard guard = make_epoch_guard(3);
};

TEST_F(PageLoads, AStartThenAFinishRecordsAndAnnouncesOnceAndReleasesTheGuard) {
  using Kind = framework::PageLoadEvent::Kind;
  load(Kind::started, "https://a.test/");
  EXPECT_EQ(loaded_flag(), false);
  EXPECT_TRUE(**guard->lock());
  load(Kind::finished, "https://a.test/");
  EXPECT_EQ(loaded_flag(), true);
  EXPECT_FALSE(**guard->lock());
  ASSERT_TRUE(fwtest::eventually([&] { return loaded_count() == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(loaded[0], (boost::json::array{boost::json::value(panel_label("a")),
                                           boost::json::value("https://a.test/")}));
}

TEST_F(PageLoads, AFinishElsewhereRecordsTheCommittedUrlAndKeepsTheGuard) {
  load(framework::PageLoadEvent::Kind::finished, "https://a.test/moved-on");
  EXPECT_TRUE(**guard->lock());
  auto r = app.state<BrowserPanelState>().registry.lock();
  EXPECT_EQ((*r)->committed_urls.at(panel_label("a")), "https://a.test/");
}

}  // namespace panel_page_event_tests
