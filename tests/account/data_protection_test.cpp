// The data-protection key's file and folder: made owner-only, tightened when they are ours but open
// to others, refused when they are links, of the wrong kind or another user's.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "account/data_protection.hpp"
#include "account_fixture.hpp"

namespace {

using namespace accttest;
namespace dp = desktop_account::data_protection;

class DataProtection : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path / "config"; }
  fs::path key() const { return dp::key_path(config()); }
  fs::path folder() const { return key().parent_path(); }

  // Seals and opens a value again with the key in the folder.
  std::expected<std::string, std::string> round_trip(std::string_view plain) {
    auto sealed = dp::protect(config(), "purpose", plain);
    if (!sealed)
      return std::unexpected(sealed.error());
    auto opened = dp::unprotect(config(), "purpose", *sealed);
    if (!opened)
      return std::unexpected(std::string("not opened"));
    return std::string(opened->expose());
  }

  fwtest::TempDir dir_;
};

TEST_F(DataProtection, TheKeyIsMadeOwnerOnly) {
  ::umask(0);
  ASSERT_EQ(round_trip("secret"), "secret");
  ::umask(022);
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(fs::file_size(key()), 32u);
}

TEST_F(DataProtection, OurOwnKeyAndFolderOpenToOthersAreTightenedAndKept) {
  auto sealed = dp::protect(config(), "purpose", "secret");
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string key_bytes = slurp(key());
  ::chmod(key().c_str(), 0644);
  ::chmod(folder().c_str(), 0755);

  // Reading tightens as well: a key others could read protects nothing.
  auto opened = dp::unprotect(config(), "purpose", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->expose(), "secret");
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);

  ::chmod(key().c_str(), 0666);
  ::chmod(folder().c_str(), 0777);
  ASSERT_TRUE(dp::protect(config(), "purpose", "again"));
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(slurp(key()), key_bytes) << "the same key, not a new one";
}

struct RefusalCase {
  const char* name;
  std::function<void(const fs::path& key, const fs::path& elsewhere)> arrange;
  const char* error;  // with "{key}" and "{folder}" for the paths
  bool needs_root = false;
};

class KeyRefusals : public DataProtection, public ::testing::WithParamInterface<RefusalCase> {};

std::string with_paths(std::string text, const fs::path& key) {
  for (auto [tag, path] : {std::pair<std::string, fs::path>{"{key}", key}, {"{folder}", key.parent_path()}})
    if (auto at = text.find(tag); at != std::string::npos)
      text.replace(at, tag.size(), path.string());
  return text;
}

TEST_P(KeyRefusals, AreRefusedWithAClearErrorAndLeftAlone) {
  const RefusalCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  // A key made and used before, then the arrangement.
  auto sealed = dp::protect(config(), "purpose", "secret");
  ASSERT_TRUE(sealed) << sealed.error();
  const fs::path elsewhere = dir_.path / "elsewhere";
  fs::create_directories(elsewhere);
  spit(elsewhere / "user.key", std::string(32, 'k'));
  ::chmod((elsewhere / "user.key").c_str(), 0644);
  c.arrange(key(), elsewhere);
  const std::string elsewhere_bytes = slurp(elsewhere / "user.key");

  auto refused = dp::protect(config(), "purpose", "secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), with_paths(c.error, key()));
  EXPECT_FALSE(dp::unprotect(config(), "purpose", *sealed));
  EXPECT_EQ(slurp(elsewhere / "user.key"), elsewhere_bytes) << "nothing is written through a link";
  EXPECT_EQ(mode_of(elsewhere / "user.key"), 0644u) << "nor tightened through one";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyRefusals,
    ::testing::Values(RefusalCase{"KeyIsALink",
                                  [](const fs::path& key, const fs::path& elsewhere) {
                                    fs::remove(key);
                                    fs::create_symlink(elsewhere / "user.key", key);
                                  },
                                  "The data-protection key {key} is a symbolic link"},
                      RefusalCase{"KeyIsAFolder",
                                  [](const fs::path& key, const fs::path&) {
                                    fs::remove(key);
                                    fs::create_directories(key / "inside");
                                  },
                                  "The data-protection key {key} is not a regular file"},
                      RefusalCase{"KeyOfAnotherUser",
                                  [](const fs::path& key, const fs::path&) {
                                    ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
                                  },
                                  "The data-protection key {key} belongs to another user", true},
                      RefusalCase{"FolderIsALink",
                                  [](const fs::path& key, const fs::path& elsewhere) {
                                    fs::remove_all(key.parent_path());
                                    fs::create_directory_symlink(elsewhere, key.parent_path());
                                  },
                                  "The data-protection folder {folder} is a symbolic link"},
                      RefusalCase{"FolderIsAFile",
                                  [](const fs::path& key, const fs::path&) {
                                    fs::remove_all(key.parent_path());
                                    spit(key.parent_path(), "not a folder");
                                  },
                                  "The data-protection folder {folder} is not a folder"},
                      RefusalCase{"FolderOfAnotherUser",
                                  [](const fs::path& key, const fs::path&) {
                                    ASSERT_EQ(::chown(key.parent_path().c_str(), 4242, 4242), 0);
                                  },
                                  "The data-protection folder {folder} belongs to another user", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
