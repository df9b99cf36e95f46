// Downloads in a real webview from a loopback server, carried to the framework's decisions: the
// destination it chose, its refusal, and the finished event with the file written or the failure.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "framework_webkitgtk/downloads.hpp"
#include "support/app_rig.hpp"
#include "support/loopback_site.hpp"
#include "webview_rig.hpp"

namespace {

namespace fs = std::filesystem;
using framework::DownloadEvent;

std::string response(const std::string& headers, const std::string& body) {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string downloaded(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The framework's side: every event it was asked about, and what it answers for a started one.
struct Decisions {
  std::vector<DownloadEvent> events;
  std::vector<std::string> logged;
  std::function<bool(DownloadEvent&)> on_start = [](DownloadEvent&) { return true; };
  framework_webkitgtk::DownloadHooks hooks(const fs::path& folder) {
    return {folder,
            [this](DownloadEvent event) -> std::expected<std::pair<DownloadEvent, bool>, std::string> {
              // Recorded as the engine asked, before the framework's answer changed it.
              events.push_back(event);
              bool proceed = true;
              if (event.kind == DownloadEvent::Kind::started)
                proceed = on_start(event);
              return std::pair{std::move(event), proceed};
            },
            [this](std::string_view line) { logged.emplace_back(line); }};
  }
  std::size_t finished() const {
    std::size_t n = 0;
    for (auto& e : events)
      n += e.kind == DownloadEvent::Kind::finished;
    return n;
  }
  // Gives `window`'s downloads to these decisions, proposed in `folder`, and shows it a page.
  [[nodiscard]] bool attach(gtkrig::WebviewWindow& window, const fs::path& folder) {
    framework_webkitgtk::attach_downloads(window.view(), hooks(folder));
    return window.show_html("<p>downloads</p>");
  }
  // Downloads `url` in `window` until one download finished (counting from the last `events.clear()`).
  [[nodiscard]] bool download(gtkrig::WebviewWindow& window, const std::string& url) {
    webkit_web_view_download_uri(window.view(), url.c_str());
    return gtkrig::pump_until([&] { return finished() == 1; });
  }
};

const std::string kBody = "the downloaded file's bytes\n";

}  // namespace

// The destination the framework chose is where the file is written, over the empty file it reserved
// there; the engine's proposal is the server's name, reduced to a plain name in the download folder.
TEST(WebviewDownloads, TheFileIsWrittenWhereTheFrameworkChose) {
  LYCEO_REQUIRE_GTK();
  wktest::Site site(
      wktest::Site::whole,
      {{"/report",
        response("Content-Disposition: attachment; filename=\"../../up/report 1.txt\"\r\n", kBody)}});
  fwtest::TempDir proposals, chosen;
  const fs::path reserved = chosen.path / "report 1 (2).txt";
  std::ofstream(reserved).close();
  Decisions decisions;
  decisions.on_start = [&](DownloadEvent& event) {
    event.path = reserved;
    return true;
  };
  gtkrig::WebviewWindow window(200, 150);
  ASSERT_TRUE(decisions.attach(window, proposals.path));

  ASSERT_TRUE(decisions.download(window, site.url("/report")));
  ASSERT_EQ(decisions.events.size(), 2u);
  EXPECT_EQ(decisions.events[0].kind, DownloadEvent::Kind::started);
  EXPECT_EQ(decisions.events[0].url, site.url("/report"));
  EXPECT_EQ(decisions.events[0].path, proposals.path / "report 1.txt");
  EXPECT_EQ(decisions.events[1].url, site.url("/report"));
  EXPECT_EQ(decisions.events[1].path, reserved);
  EXPECT_TRUE(decisions.events[1].success);
  EXPECT_EQ(downloaded(reserved), kBody);
  EXPECT_TRUE(fs::is_empty(proposals.path));
}

// A response the engine cannot show is downloaded as the page navigates to it; a download the
// framework refuses writes nothing and reports nothing more; a download that breaks off finishes
// unsuccessfully; a file of the user's at the server's name is never written over.
TEST(WebviewDownloads, RefusedBrokenAndUnshowableDownloads) {
  LYCEO_REQUIRE_GTK();
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
      "attachment; filename=cut.bin\r\nContent-Length: 100000\r\nConnection: close\r\n\r\npartial";
  wktest::Site site(
      wktest::Site::whole,
      {{"/archive.zip", response("Content-Type: application/zip\r\n", kBody)},
       {"/refused.txt", response("Content-Disposition: attachment\r\n", kBody)},
       {"/cut.bin", cut},
       {"/notes.txt", response("Content-Disposition: attachment; filename=notes.txt\r\n", kBody)}});
  fwtest::TempDir folder;
  Decisions decisions;
  gtkrig::WebviewWindow window(200, 150);
  ASSERT_TRUE(decisions.attach(window, folder.path));

  webkit_web_view_load_uri(window.view(), site.url("/archive.zip").c_str());
  ASSERT_TRUE(gtkrig::pump_until([&] { return decisions.finished() == 1; }));
  ASSERT_EQ(decisions.events.size(), 2u);
  EXPECT_EQ(decisions.events[0].path, folder.path / "archive.zip");
  EXPECT_TRUE(decisions.events[1].success);
  EXPECT_EQ(downloaded(folder.path / "archive.zip"), kBody);

  decisions.events.clear();
  decisions.on_start = [](DownloadEvent&) { return false; };
  webkit_web_view_download_uri(window.view(), site.url("/refused.txt").c_str());
  ASSERT_TRUE(gtkrig::pump_until([&] { return !decisions.events.empty(); }));
  gtkrig::pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(decisions.events.size(), 1u);
  EXPECT_EQ(decisions.finished(), 0u);
  EXPECT_FALSE(fs::exists(folder.path / "refused.txt"));

  decisions.events.clear();
  decisions.on_start = [](DownloadEvent&) { return true; };
  ASSERT_TRUE(decisions.download(window, site.url("/cut.bin")));
  EXPECT_FALSE(decisions.events.back().success);

  decisions.events.clear();
  std::ofstream(folder.path / "notes.txt") << "the user's own notes";
  ASSERT_TRUE(decisions.download(window, site.url("/notes.txt")));
  EXPECT_EQ(decisions.events.front().path, folder.path / "notes (1).txt");
  EXPECT_TRUE(decisions.events.back().success);
  EXPECT_EQ(downloaded(folder.path / "notes (1).txt"), kBody);
  EXPECT_EQ(downloaded(folder.path / "notes.txt"), "the user's own notes");

  // A file that appears at the proposed name before the engine writes there stays as it is.
  decisions.events.clear();
  decisions.on_start = [](DownloadEvent& event) {
    std::ofstream(*event.path) << "written meanwhile";
    return true;
  };
  ASSERT_TRUE(decisions.download(window, site.url("/notes.txt")));
  EXPECT_EQ(decisions.events.front().path, folder.path / "notes (2).txt");
  EXPECT_FALSE(decisions.events.back().success);
  EXPECT_EQ(downloaded(folder.path / "notes (2).txt"), "written meanwhile");
}

namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A transfer the server breaks off leaves nothing under the file's name (nor beside it): the engine
// wrote to a hidden name of its own, which is removed; the failure says why. A whole file takes its
// name, with the modes a new file gets, and nothing else is left in the folder.
TEST(WebviewDownloads, ABrokenOffTransferLeavesNoFileThatLooksWhole) {
  LYCEO_REQUIRE_GTK();
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
      "attachment; filename=cut.bin\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
      std::string(1000, 'x');
  wktest::Site site(
      wktest::Site::whole,
      {{"/cut.bin", cut},
       {"/whole.txt", response("Content-Disposition: attachment; filename=whole.txt\r\n", kBody)}});
  fwtest::TempDir folder;
  Decisions decisions;
  gtkrig::WebviewWindow window(200, 150);
  ASSERT_TRUE(decisions.attach(window, folder.path));

  ASSERT_TRUE(decisions.download(window, site.url("/cut.bin")));
  EXPECT_FALSE(decisions.events.back().success);
  EXPECT_EQ(decisions.events.back().path, folder.path / "cut.bin");
  EXPECT_THAT(names_in(folder.path), ::testing::IsEmpty());
  ASSERT_EQ(decisions.logged.size(), 1u);
  EXPECT_THAT(decisions.logged[0],
              ::testing::HasSubstr("cut.bin failed: the transfer broke off after 1000 of 100000 bytes"));

  decisions.events.clear();
  ASSERT_TRUE(decisions.download(window, site.url("/whole.txt")));
  EXPECT_TRUE(decisions.events.back().success);
  EXPECT_EQ(downloaded(folder.path / "whole.txt"), kBody);
  EXPECT_THAT(names_in(folder.path), ::testing::ElementsAre("whole.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((folder.path / "whole.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(decisions.logged.size(), 1u);
}

// A download folder that does not exist yet is made (as it always exists elsewhere); a missing folder
// that is not the download folder is not made up, and the failure says why.
TEST(WebviewDownloads, AMissingDownloadFolderIsMadeAndOtherMissingFoldersFailAloud) {
  LYCEO_REQUIRE_GTK();
  wktest::Site site(
      wktest::Site::whole,
      {{"/notes.txt", response("Content-Disposition: attachment; filename=notes.txt\r\n", kBody)}});
  fwtest::TempDir home;
  const fs::path downloads = home.path / "Downloads";
  Decisions decisions;
  gtkrig::WebviewWindow window(200, 150);
  ASSERT_TRUE(decisions.attach(window, downloads));

  ASSERT_TRUE(decisions.download(window, site.url("/notes.txt")));
  EXPECT_TRUE(decisions.events.back().success);
  EXPECT_EQ(downloaded(downloads / "notes.txt"), kBody);
  EXPECT_TRUE(decisions.logged.empty());

  decisions.events.clear();
  const fs::path elsewhere = home.path / "gone" / "notes.txt";
  decisions.on_start = [&](DownloadEvent& event) {
    event.path = elsewhere;
    return true;
  };
  ASSERT_TRUE(decisions.download(window, site.url("/notes.txt")));
  EXPECT_FALSE(decisions.events.back().success);
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
  ASSERT_EQ(decisions.logged.size(), 1u);
  EXPECT_THAT(decisions.logged[0], ::testing::HasSubstr("does not exist"));
}
