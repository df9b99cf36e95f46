#pragma once
// An application with the store facility whose folders sit in a temporary directory, and the account
// state reset before and after each test (it is process-wide, as in the desktop process).

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "account/data_protection.hpp"
#include "account/device_authority.hpp"
#include "framework/app.hpp"
#include "plugins/store.hpp"
#include "support/app_rig.hpp"

namespace accttest {

namespace fs = std::filesystem;
namespace json = boost::json;

inline constexpr std::string_view kIdentifier = "test.account";

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// One application; `store_plugin` false leaves the store facility out (every open fails).
class AccountApp {
 public:
  explicit AccountApp(const fs::path& root, bool store_plugin = true) {
    testrig::Options options;
    options.root = root;
    if (store_plugin)
      options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    options.context.identifier = std::string(kIdentifier);
    app_.emplace(std::move(options));
    handle = app_->handle;
  }
  ~AccountApp() {
    handle = framework::AppHandle();
    app_.reset();
  }

  framework::AppHandle handle;

 private:
  std::optional<testrig::App> app_;
};

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { desktop_account::testing::reset_account_state(); }
  ~AccountTest() override { desktop_account::testing::reset_account_state(); }

  fs::path store_path() const {
    return dir_.path / "data" / kIdentifier / desktop_account::account_store_file;
  }
  json::value store_json() const { return json::parse(slurp(store_path())); }
  void write_store(std::string_view text) const { spit(store_path(), text); }
  // The store file with its "deviceId" opened again. The file itself never holds the device id in the
  // clear: the id is all the account service asks of this device.
  json::value opened_store() {
    json::value v = store_json();
    if (auto* id = v.as_object().if_contains("deviceId"); id && id->is_string()) {
      const std::string text(id->as_string());
      EXPECT_TRUE(desktop_account::data_protection::is_protected_form(text))
          << "the device id is in the clear";
      auto dir = handle().path().app_config_dir();
      EXPECT_TRUE(dir);
      auto opened = dir ? desktop_account::data_protection::unprotect(*dir, "deviceId", text) : std::nullopt;
      EXPECT_TRUE(opened) << "the device id does not open";
      *id = opened ? json::value(json::string(opened->expose())) : json::value(nullptr);
    }
    return v;
  }

  AccountApp& app() {
    if (!app_)
      app_.emplace(dir_.path);
    return *app_;
  }
  const framework::AppHandle& handle() { return app().handle; }
  void load() { desktop_account::load_account_state(handle()); }

  desktop_account::NativeAccountState snapshot() {
    auto held = desktop_account::state();
    EXPECT_TRUE(held) << held.error();
    desktop_account::NativeAccountState copy;
    copy.instance = (*held)->instance;
    copy.device_id = (*held)->device_id;
    copy.revision = (*held)->revision;
    copy.signed_in = (*held)->signed_in;
    copy.synced = (*held)->synced;
    return copy;
  }

  // Binds a sign-in without an expected key and answers the new binding key.
  std::string bind() {
    auto key = desktop_account::save_credentials_if_current(handle(), std::nullopt);
    EXPECT_TRUE(key) << key.error();
    return key.value_or("");
  }

  // Registers a desktop-account client so that changes take its lease.
  std::shared_ptr<device_authority::DesktopAccountClient> register_client() {
    auto client = std::make_shared<device_authority::DesktopAccountClient>();
    EXPECT_TRUE(handle().manage(device_authority::RegisteredClient{client}));
    return client;
  }

  fwtest::TempDir dir_;
  std::optional<AccountApp> app_;
};

}  // namespace accttest
