// Private capture storage on real folders (links at every depth, hard links, modes, replacement) and
// the access policy: identifiers, validation, authorisation, the settings file and the update body.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "computer/access_policy.hpp"
#include "computer/control_state.hpp"
#include "computer/storage.hpp"
#include "runtime/runtime.hpp"
#include "startup/app_runtime.hpp"
#include "support/app_rig.hpp"
#include "wire/wire.hpp"

namespace {

namespace fs = std::filesystem;
using namespace computer;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string outcome(const std::expected<void, std::string>& r) {
  return r ? "ok" : r.error();
}

class Storage : public ::testing::Test {
 protected:
  fwtest::TempDir tmp;
  fs::path root() const { return tmp.path; }
};

TEST_F(Storage, SymbolicLinksAreRefusedAtEveryDepth) {
  // real/a/b/file.json, reached once through each link.
  const fs::path real = root() / "real";
  write(real / "a" / "b" / "file.json", "{}");
  fs::create_symlink(real, root() / "top-link");
  fs::create_symlink(real / "a", root() / "mid-link");
  fs::create_symlink(real / "a" / "b" / "file.json", real / "a" / "b" / "file-link.json");
  const std::vector<fs::path> through_links = {
      root() / "top-link" / "a" / "b" / "file.json", root() / "mid-link" / "b" / "file.json",
      real / "a" / "b" / "file-link.json",
      root() / "top-link" / "a" / "b" / "new" / "deeper" / "x.json",  // missing below a link
  };
  for (const auto& path : through_links) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(outcome(storage::check_no_reparse(path)), storage::link_text);
    EXPECT_EQ(storage::create_private_file(path, false).error(), storage::link_text);
    EXPECT_EQ(storage::read_private_file(path).error().message, storage::link_text);
    EXPECT_FALSE(storage::read_private_file(path).error().not_found);
    EXPECT_EQ(outcome(storage::create_private_dir(path / "dir")), storage::link_text);
    EXPECT_EQ(outcome(storage::replace_private_file(real / "a" / "b" / "file.json", path)),
              storage::link_text);
  }
  EXPECT_EQ(read(real / "a" / "b" / "file.json"), "{}") << "nothing was moved";
  EXPECT_FALSE(fs::exists(real / "a" / "b" / "new"));
  EXPECT_EQ(outcome(storage::check_no_reparse(real / "a" / "b" / "file.json")), "ok");
  EXPECT_EQ(outcome(storage::check_no_reparse(real / "missing" / "deeper" / "x.json")), "ok");
}

TEST_F(Storage, FilesMustHaveOneLink) {
  const fs::path file = root() / "d" / "settings.json";
  write(file, "{}");
  fs::create_hard_link(file, root() / "d" / "second-name.json");
  EXPECT_EQ(storage::read_private_file(file).error().message, storage::not_regular_text);
  EXPECT_EQ(storage::create_private_file(file, false).error(), storage::not_regular_text);
  fs::remove(root() / "d" / "second-name.json");
  EXPECT_TRUE(storage::read_private_file(file));
  // A folder is no file either.
  fs::create_directories(root() / "d" / "folder.json");
  EXPECT_EQ(storage::read_private_file(root() / "d" / "folder.json").error().message,
            storage::not_regular_text);
  // A missing file keeps the system's "not found".
  auto missing = storage::read_private_file(root() / "d" / "none.json");
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(Storage, CreatedFoldersAndFilesAreOwnerOnly) {
  const fs::path dir = root() / "one" / "two" / "three";
  ::umask(022);
  ASSERT_EQ(outcome(storage::create_private_dir(dir)), "ok");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root() / "one"), 0700u) << "missing ancestors are owner-only too";
  fs::permissions(dir, fs::perms::all);
  ASSERT_EQ(outcome(storage::create_private_dir(dir)), "ok");
  EXPECT_EQ(mode_of(dir), 0700u) << "an existing folder is protected again";

  const fs::path file = dir / "f.json";
  auto created = storage::create_private_file(file, true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(storage::write_all_and_sync(created->get(), "first"));
  created->reset();
  EXPECT_EQ(storage::create_private_file(file, true).error(), storage::access_text);
  auto reopened = storage::create_private_file(file, false);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(read(file), "first") << "opened, not truncated";

  write(dir / "other.json", "second");
  ASSERT_EQ(outcome(storage::replace_private_file(dir / "other.json", file)), "ok");
  EXPECT_EQ(read(file), "second");
  EXPECT_FALSE(fs::exists(dir / "other.json"));
  EXPECT_EQ(outcome(storage::replace_private_file(dir / "gone.json", file)), storage::replace_text);
}

// Once the application's own data folder is named, links above it are the user's business (a home
// folder on another disk); below it they are refused as before.
TEST_F(Storage, LinksAboveTheOwnRootAreAllowed) {
  const fs::path disk = root() / "disk";
  fs::create_directories(disk / "data");
  fs::create_symlink(disk, root() / "home");
  const fs::path own = root() / "home" / "data";
  const fs::path file = own / "students" / "one" / "computer-access.json";
  EXPECT_EQ(outcome(storage::check_no_reparse(file)), storage::link_text) << "no own root yet";
  storage::set_own_root(own);
  struct Forget {
    ~Forget() { storage::set_own_root({}); }
  } forget;
  EXPECT_EQ(outcome(storage::check_no_reparse(file)), "ok");
  ASSERT_EQ(outcome(storage::save_private_file(file, "t", "{}", "write failed", "no folder")), "ok");
  EXPECT_EQ(read(file), "{}");
  EXPECT_TRUE(storage::read_private_file(file));
  fs::create_directories(disk / "elsewhere");
  fs::create_symlink(disk / "elsewhere", own / "students" / "two");
  EXPECT_EQ(outcome(storage::check_no_reparse(own / "students" / "two" / "x.json")), storage::link_text);
  fs::create_symlink(disk / "elsewhere", disk / "linked-data");
  EXPECT_EQ(outcome(storage::check_no_reparse(root() / "home" / "linked-data" / "x.json")),
            storage::link_text)
      << "outside the own root the whole path is checked";
}

// A file another user owns, or that group or others may write, is not the student's.
TEST_F(Storage, FilesOfAnotherUserOrOpenToOthersAreRefused) {
  const fs::path file = root() / "d" / "computer-access.json";
  write(file, "{}");
  ::chmod(file.c_str(), 0666);
  EXPECT_EQ(storage::read_private_file(file).error().message, storage::owner_text);
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(storage::read_private_file(file));
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's file needs root";
  ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  EXPECT_EQ(storage::read_private_file(file).error().message, storage::owner_text);
  EXPECT_EQ(storage::create_private_file(file, false).error(), storage::owner_text);
}

TEST(AccessPolicy, ApplicationIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a.b", true},
      {"com.Example-App_2.tool", true},
      {"windows." + std::string(64, 'f'), true},
      {std::string(198, 'a') + ".b", true},
      {std::string(199, 'a') + ".b", false},
      {"", false},
      {"nodot", false},
      {".a", false},
      {"a.", false},
      {"a..b", false},
      {"a b.c", false},
      {"a.b/c", false},
      {"é.b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::is_valid_application_id(c.id), c.valid) << c.id;
}

TEST(AccessPolicy, Validation) {
  using policy::ComputerPreferences;
  const std::string own = "ai.example.own";
  const ComputerPreferences off{};
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i)
    many.push_back("app.n" + std::to_string(i));
  std::vector<std::string> with_repeats(many.begin(), many.begin() + 64);
  with_repeats.insert(with_repeats.end(), many.begin(), many.begin() + 64);
  struct Case {
    std::string name;
    ComputerPreferences current, next;
    std::string expected;  // the sentence, or "ok " + the JSON
  };
  const std::vector<Case> cases = {
      {"appshots without consent",
       off,
       {.appshots_enabled = true, .allowed_apps = {"a.b"}},
       std::string(policy::consent_text)},
      {"appshots revision 2",
       off,
       {.appshots_enabled = true, .allowed_apps = {"a.b"}, .consent_revision = 2},
       std::string(policy::consent_text)},
      {"appshots without apps",
       off,
       {.appshots_enabled = true, .consent_revision = 1},
       std::string(policy::empty_list_text)},
      {"129 apps with features off", off, {.allowed_apps = many}, std::string(policy::too_many_apps_text)},
      {"128 with repeats",
       off,
       {.appshots_enabled = true, .allowed_apps = with_repeats, .consent_revision = 1},
       "ok 64"},
      {"own id", off, {.allowed_apps = {"z.z", own}}, std::string(policy::invalid_apps_text)},
      {"invalid id", off, {.allowed_apps = {"nodot"}}, std::string(policy::invalid_apps_text)},
      {"all apps",
       off,
       {.appshots_enabled = true, .allowed_apps = {"a.b"}, .all_apps = true, .consent_revision = 1},
       std::string(policy::all_apps_text)},
      {"locked use first",
       off,
       {.locked_use_enabled = true, .all_apps = true},
       std::string(policy::locked_use_text)},
      {"locked use with control",
       off,
       {.control_enabled = true, .locked_use_enabled = true, .allowed_apps = {"a.b"}, .consent_revision = 1},
       R"(ok {"controlEnabled":true,"lockedUseEnabled":true,"appshotsEnabled":false,"allowedApps":["a.b"],"allApps":false,"consentRevision":1})"},
      {"locked use already on, control off",
       {.locked_use_enabled = true},
       {.locked_use_enabled = true},
       R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})"},
      {"features off: any revision",
       off,
       {.allowed_apps = {"b.b", "a.a", "b.b"}, .consent_revision = 7},
       R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":["a.a","b.b"],"allApps":false,"consentRevision":7})"},
  };
  for (const auto& c : cases) {
    auto r = policy::validate_preferences(c.current, c.next, own);
    std::string got = r ? "ok " + wire::to_json(*r) : r.error();
    if (c.expected == "ok 64")
      got = r ? "ok " + std::to_string(r->allowed_apps.size()) : r.error();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(AccessPolicy, Authorisation) {
  using policy::AccessFeature;
  const policy::ComputerPreferences on{
      .appshots_enabled = true, .allowed_apps = {"a.b", "c.d"}, .consent_revision = 1};
  struct Case {
    policy::ComputerPreferences prefs;
    std::string app;
    AccessFeature feature;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {on, "a.b", AccessFeature::appshots, "ok"},
      {on, "a.b", AccessFeature::control, std::string(policy::feature_off_text)},
      {on, "A.b", AccessFeature::appshots, std::string(policy::not_allowed_text)},
      {on, "own.app", AccessFeature::appshots, std::string(policy::cannot_access_text)},
      {on, "bad", AccessFeature::appshots, std::string(policy::cannot_access_text)},
      {{.appshots_enabled = true, .allowed_apps = {"a.b"}},
       "a.b",
       AccessFeature::appshots,
       std::string(policy::not_authorized_text)},
      {{.allowed_apps = {"a.b"}, .consent_revision = 1},
       "a.b",
       AccessFeature::appshots,
       std::string(policy::feature_off_text)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(policy::authorize(c.prefs, "own.app", c.app, c.feature)), c.expected) << c.app;
}

class AccessSettings : public ::testing::Test {
 protected:
  AccessSettings() {
    control::testing::reset();
    app.handle.manage(startup::AppRuntime{&rt});
    folder = app.dir() / "student" / "data" / "desktop-capture";
    file = folder / "computer-access.json";
  }
  ~AccessSettings() override { control::testing::reset(); }
  runtime::Runtime rt;
  testrig::App app;
  fs::path folder, file;
};

TEST_F(AccessSettings, ReadingTheFile) {
  auto read_back = [&]() {
    auto r = policy::read_access_settings(file);
    return r ? "ok " + wire::to_json(*r) : r.error();
  };
  EXPECT_EQ(
      read_back(),
      R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})");
  write(file, R"([false,false,true,["a.b"]])");
  EXPECT_EQ(
      read_back(),
      R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":true,"allowedApps":["a.b"],"allApps":false,"consentRevision":0})");
  for (const std::string bad :
       {R"({"appshots":true})", R"({"allApps":true,"allApps":false})", "not json", ""}) {
    write(file, bad);
    EXPECT_EQ(read_back(), policy::read_disabled_text) << bad;
  }
  std::string big = R"({"allowedApps":[)" + std::string(65'536, ' ') + "]}";
  write(file, big);
  EXPECT_EQ(read_back(), policy::settings_invalid_text);
  fs::remove(file);
  write(folder / "elsewhere.json", "{}");
  fs::create_symlink(folder / "elsewhere.json", file);
  EXPECT_EQ(read_back(), policy::read_disabled_text);
}

TEST_F(AccessSettings, UpdateValidatesSavesAndTellsTheShortcut) {
  int reloads = 0;
  app.handle.manage(policy::AccessChangeListener{[&](const framework::AppHandle&) { ++reloads; }});
  const auto own = app.handle.context().identifier;
  const policy::ComputerPreferences wanted{
      .appshots_enabled = true, .allowed_apps = {"b.app", "a.app", "b.app"}, .consent_revision = 1};
  auto saved = policy::update_preferences_in(app.handle, folder, wanted, {});
  ASSERT_TRUE(saved) << saved.error();
  const std::string json =
      R"({"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":true,"allowedApps":["a.app","b.app"],"allApps":false,"consentRevision":1})";
  EXPECT_EQ(wire::to_json(*saved), json);
  EXPECT_EQ(read(file), json);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(reloads, 1);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(folder))
    ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";

  // Refusals save nothing.
  const std::vector<std::pair<policy::ComputerPreferences, std::string>> refused = {
      {{.control_enabled = true, .allowed_apps = {"a.app"}, .consent_revision = 1},
       std::string(policy::control_unavailable_text)},
      {{.allowed_apps = {own}}, std::string(policy::invalid_apps_text)},
  };
  for (const auto& [prefs, sentence] : refused)
    EXPECT_EQ(policy::update_preferences_in(app.handle, folder, prefs, {}).error(), sentence);
  EXPECT_EQ(
      policy::update_preferences_in(
          app.handle, folder, {},
          [] { return std::expected<void, std::string>(std::unexpected(std::string("LYCEO_SIGNED_OUT"))); })
          .error(),
      "LYCEO_SIGNED_OUT");
  EXPECT_EQ(
      policy::update_preferences_in(app.handle, std::unexpected(std::string(policy::sign_in_text)), {}, {})
          .error(),
      policy::sign_in_text);
  EXPECT_EQ(read(file), json);
  EXPECT_EQ(reloads, 1);

  // Saved control on (written by an earlier version, say): the change cancels actions under way.
  write(file, R"({"controlEnabled":true,"allowedApps":["a.app"],"consentRevision":1})");
  ASSERT_TRUE(control::load_status(app.handle));
  ASSERT_TRUE(policy::update_preferences_in(app.handle, folder, {}, {}));
  EXPECT_EQ(control::load_status(app.handle)->epoch, 1u);
  // The signed-out path answers the session's code.
  EXPECT_EQ(policy::update_preferences(app.handle, {}, {}).error(), "LYCEO_UNAVAILABLE");
}

}  // namespace
