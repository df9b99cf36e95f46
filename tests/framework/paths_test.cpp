#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/paths.hpp"
#include "support/app_rig.hpp"

namespace {

using namespace framework;

TEST(Paths, KnownFoldersMapToXdgUnderTheIdentifier) {
  PathResolver set("ai.kelmora.lyceo", fwtest::env_of({{"HOME", "/home/u"},
                                                       {"XDG_DATA_HOME", "/x/data"},
                                                       {"XDG_CONFIG_HOME", "/x/config"},
                                                       {"XDG_CACHE_HOME", "/x/cache"},
                                                       {"XDG_STATE_HOME", "/x/state"},
                                                       {"XDG_DESKTOP_DIR", "/x/desk"}}));
  EXPECT_EQ(*set.app_data_dir(), "/x/data/ai.kelmora.lyceo");
  EXPECT_EQ(*set.app_local_data_dir(), "/x/data/ai.kelmora.lyceo");
  EXPECT_EQ(*set.app_config_dir(), "/x/config/ai.kelmora.lyceo");
  EXPECT_EQ(*set.app_cache_dir(), "/x/cache/ai.kelmora.lyceo");
  EXPECT_EQ(*set.app_log_dir(), "/x/state/ai.kelmora.lyceo/logs");
  EXPECT_EQ(*set.desktop_dir(), "/x/desk");

  // Unset, empty and relative variables fall back to the XDG defaults.
  PathResolver fallback(
      "id", fwtest::env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "rel"}}));
  EXPECT_EQ(*fallback.app_data_dir(), "/home/u/.local/share/id");
  EXPECT_EQ(*fallback.app_config_dir(), "/home/u/.config/id");
  EXPECT_EQ(*fallback.app_cache_dir(), "/home/u/.cache/id");
  EXPECT_EQ(*fallback.app_log_dir(), "/home/u/.local/state/id/logs");
  EXPECT_EQ(*fallback.desktop_dir(), "/home/u/Desktop");
  EXPECT_EQ(*fallback.base(BaseDirectory::app_log), "/home/u/.local/state/id/logs");
}

// The downloads folder: the variable, else the user's own list of folders, else ~/Downloads.
TEST(Paths, TheDownloadFolderIsTheOneTheUsersFolderListNames) {
  fwtest::TempDir home;
  const std::string h = home.path.string();
  std::filesystem::create_directories(home.path / ".config");
  const auto listed = [&](const std::string& text) {
    std::ofstream(home.path / ".config" / "user-dirs.dirs") << text;
    return *PathResolver("id", fwtest::env_of({{"HOME", h}})).base(BaseDirectory::download);
  };
  EXPECT_EQ(*PathResolver("id", fwtest::env_of({{"HOME", h}})).base(BaseDirectory::download),
            home.path / "Downloads");
  const struct {
    std::string file;
    std::filesystem::path folder;
  } cases[] = {
      {"# written by "
       "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/"
       "T\u00e9l\u00e9chargements\"\n",
       home.path / "T\u00e9l\u00e9chargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/inbox\"\n", "/srv/inbox"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home.path},
      {"XDG_DOWNLOAD_DIR=\"relative/place\"\n", home.path / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", home.path / "Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"/not/this\"\n", home.path / "Downloads"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed(c.file), c.folder) << c.file;
  // The variable comes first.
  EXPECT_EQ(*PathResolver("id", fwtest::env_of({{"HOME", h}, {"XDG_DOWNLOAD_DIR", "/x/dl"}}))
                 .base(BaseDirectory::download),
            "/x/dl");
}

TEST(Paths, WithoutAHomeFolderAPathIsUnknown) {
  PathResolver none("id", fwtest::env_of({}));
  auto r = none.app_log_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");
  EXPECT_EQ(none.base(BaseDirectory::font).error(), "unknown path");
}

TEST(Paths, ConfinedJoinRefusesEveryWayOut) {
  for (std::string_view bad : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "..\\x", "a\\..\\..\\b"})
    EXPECT_FALSE(confined_join("/root/data", bad)) << bad;
  EXPECT_EQ(*confined_join("/root/data", "a/./b.json"), "/root/data/a/b.json");
  EXPECT_EQ(*confined_join("/root/data", "brevaro.settings.dat"), "/root/data/brevaro.settings.dat");
  PathResolver p("id", fwtest::env_of({{"HOME", "/h"}}));
  EXPECT_EQ(*p.resolve(BaseDirectory::app_data, "x.json"), "/h/.local/share/id/x.json");
  EXPECT_FALSE(p.resolve(BaseDirectory::app_data, "../x.json"));
}

}  // namespace
