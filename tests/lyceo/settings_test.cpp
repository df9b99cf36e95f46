// The session settings store: what a start reads back from "lyceo.settings.dat", and what the two
// savers leave in the file, on the real key-value store in a temporary data folder.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lyceo/session_settings.hpp"
#include "plugins/store.hpp"
#include "support/app_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using lyceo::session::LyceoNotice;

class SettingsStore : public ::testing::Test {
 protected:
  // A fresh application over the folder, as a new start of the program would see it.
  void start() {
    app_.reset();
    testrig::Options options;
    options.root = dir_.path;
    options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    app_ = std::make_unique<testrig::App>(std::move(options));
  }
  const framework::AppHandle& app() { return app_->handle; }
  fs::path file() { return *app().path().app_data_dir() / "lyceo.settings.dat"; }
  // Written while no application holds the store, as an earlier run would have left it.
  void write_file(std::string_view text) {
    if (!app_)
      start();
    const fs::path path = file();
    app_.reset();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  json::value file_json() {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }

  fwtest::TempDir dir_;
  std::unique_ptr<testrig::App> app_;
};

TEST_F(SettingsStore, NoFileLoadsNothingAndTheFirstSaveCreatesIt) {
  start();
  const auto loaded = lyceo::settings::load(app());
  EXPECT_FALSE(loaded.username);
  EXPECT_FALSE(loaded.notice);
  EXPECT_FALSE(fs::exists(file()));
  lyceo::settings::save_notice(app(), LyceoNotice::SignedOut);
  EXPECT_EQ(file_json(), json::parse(R"({"notice":"signedOut"})"));
}

// Only a stored name already in its canonical form comes back; anything else is ignored and left in
// the file as it is.
TEST_F(SettingsStore, StoredUserNames) {
  struct Case {
    std::string_view stored;
    std::optional<std::string_view> loaded;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("alice_01")", "alice_01"},
           {R"("a1b")", "a1b"},
           {R"("Alice")", std::nullopt},
           {R"(" alice")", std::nullopt},
           {R"("al")", std::nullopt},
           {R"("_alice")", std::nullopt},
           {R"("alice-01")", std::nullopt},
           {R"("abcdefghijklmnopqrstuvwxy")", std::nullopt},
           {R"(12)", std::nullopt},
           {R"(null)", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.stored));
    write_file(std::string(R"({"username":)") + std::string(c.stored) + "}");
    start();
    const auto loaded = lyceo::settings::load(app());
    EXPECT_EQ(loaded.username, c.loaded ? std::optional<std::string>(*c.loaded) : std::nullopt);
    EXPECT_FALSE(loaded.notice);
    EXPECT_EQ(file_json().at("username"), json::parse(c.stored)) << "an unusable value stays in the file";
  }
}

TEST_F(SettingsStore, StoredNotices) {
  struct Case {
    std::string_view stored;
    std::optional<LyceoNotice> loaded;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("signedOut")", LyceoNotice::SignedOut},
           {R"("sessionExpired")", LyceoNotice::SessionExpired},
           {R"("networkUnavailable")", LyceoNotice::NetworkUnavailable},
           {R"("accountDisabled")", LyceoNotice::AccountDisabled},
           {R"("passwordChanged")", LyceoNotice::PasswordChanged},
           {R"({"signedOut":null})", LyceoNotice::SignedOut},
           {R"("SignedOut")", std::nullopt},
           {R"("expired")", std::nullopt},
           {R"(1)", std::nullopt},
           {R"(null)", std::nullopt},
           {R"({"signedOut":1})", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.stored));
    write_file(std::string(R"({"notice":)") + std::string(c.stored) + R"(,"username":"bob_02"})");
    start();
    const auto loaded = lyceo::settings::load(app());
    EXPECT_EQ(loaded.notice, c.loaded);
    EXPECT_EQ(loaded.username, std::optional<std::string>("bob_02"));
  }
  EXPECT_EQ(lyceo::settings::read_value(json::value("SessionExpired")).error().message,
            "unknown variant `SessionExpired`, expected one of `sessionExpired`, `signedOut`, "
            "`networkUnavailable`, `accountDisabled`, `passwordChanged`");
}

// Each saver changes its own key, keeps the other and keys it does not know, removes rather than
// writing null, and what it saved is what the next start reads.
TEST_F(SettingsStore, SaversKeepEachOthersKeys) {
  write_file(R"({"theme":"dark"})");
  start();
  lyceo::settings::save_notice(app(), LyceoNotice::PasswordChanged);
  lyceo::settings::save_username(app(), "carol_03");
  EXPECT_EQ(file_json(), json::parse(R"({"theme":"dark","notice":"passwordChanged","username":"carol_03"})"));

  start();
  const auto loaded = lyceo::settings::load(app());
  EXPECT_EQ(loaded.notice, LyceoNotice::PasswordChanged);
  EXPECT_EQ(loaded.username, std::optional<std::string>("carol_03"));

  lyceo::settings::save_notice(app(), std::nullopt);
  EXPECT_EQ(file_json(), json::parse(R"({"theme":"dark","username":"carol_03"})"));
  lyceo::settings::save_username(app(), std::nullopt);
  lyceo::settings::save_username(app(), std::nullopt);  // removing an absent key is no error
  EXPECT_EQ(file_json(), json::parse(R"({"theme":"dark"})"));
}

// A file that is not JSON gives nothing at load; the next save starts from an empty store, and the
// damaged text is kept beside it rather than lost.
TEST_F(SettingsStore, ADamagedFileIsSetAsideByTheNextSave) {
  write_file("not json {");
  start();
  const auto loaded = lyceo::settings::load(app());
  EXPECT_FALSE(loaded.username);
  EXPECT_FALSE(loaded.notice);
  lyceo::settings::save_notice(app(), LyceoNotice::PasswordChanged);
  EXPECT_EQ(file_json(), json::parse(R"({"notice":"passwordChanged"})"));
  std::ifstream aside(fs::path(file()) += ".damaged");
  std::stringstream text;
  text << aside.rdbuf();
  EXPECT_EQ(text.str(), "not json {");
}

// Without the store facility nothing is read and the savers give up quietly.
TEST_F(SettingsStore, WithoutTheStoreFacility) {
  testrig::Options options;
  options.root = dir_.path;
  testrig::App bare(std::move(options));
  const auto loaded = lyceo::settings::load(bare.handle);
  EXPECT_FALSE(loaded.notice);
  lyceo::settings::save_notice(bare.handle, LyceoNotice::SignedOut);
  EXPECT_FALSE(fs::exists(*bare.handle.path().app_data_dir() / "lyceo.settings.dat"));
}

}  // namespace
