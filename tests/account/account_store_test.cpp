// The account state's load, the save primitive and the stored gateway token, against real store files
// in a temporary folder.

#include <sys/stat.h>

#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "account/data_protection.hpp"
#include "account_fixture.hpp"
#include "logging/logging.hpp"

namespace {

using namespace accttest;
using desktop_account::NativeAccountState;

// ---------------------------------------------------------------------------------------------------
// Load

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  bool synced;
  std::optional<std::string> device_id;
  bool set_aside = false;  // a damaged file: moved aside whole, and the load starts from an empty store
};

// The damaged store files set aside beside the store file.
std::vector<fs::path> set_aside_files(const fs::path& store) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store.parent_path(), ec))
    if (entry.path().filename().string().starts_with(store.filename().string() + ".damaged-"))
      found.push_back(entry.path());
  return found;
}

class LoadTable : public AccountTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, LoadsOrStaysUnsynced) {
  const LoadCase& c = GetParam();
  if (c.file)
    write_store(*c.file);
  const std::string before = c.file ? slurp(store_path()) : "";
  load();
  auto s = snapshot();
  EXPECT_EQ(s.synced, c.synced);
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(s.revision, 0u);
  EXPECT_EQ(s.instance.size(), 36u);
  ASSERT_EQ(s.device_id.has_value(), c.device_id.has_value());
  if (c.device_id)
    EXPECT_EQ(s.device_id->expose(), *c.device_id);
  auto binding = desktop_account::current_binding();
  ASSERT_TRUE(binding);
  EXPECT_FALSE(*binding) << "no sign-in is bound after a load";
  const auto aside = set_aside_files(store_path());
  if (c.set_aside) {
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), before) << "nothing of the damaged file is lost";
    EXPECT_EQ(mode_of(aside[0]), 0600u);
    EXPECT_FALSE(fs::exists(store_path()));
  } else {
    EXPECT_TRUE(aside.empty());
    if (c.file) {
      EXPECT_EQ(slurp(store_path()), before) << "loading never rewrites the file";
    }
  }
}

const std::string k256(256, 'x');
const std::string k257(257, 'x');

INSTANTIATE_TEST_SUITE_P(
    Files, LoadTable,
    ::testing::Values(LoadCase{"Missing", std::nullopt, true, std::nullopt},
                      LoadCase{"EmptyObject", "{}", true, std::nullopt},
                      LoadCase{"EmptyDeviceId", R"({"deviceId":""})", true, std::nullopt},
                      LoadCase{"DeviceId", R"({"deviceId":"dev-1","other":[1]})", true, "dev-1"},
                      LoadCase{"DeviceId256", "{\"deviceId\":\"" + k256 + "\"}", true, k256},
                      LoadCase{"DeviceId257", "{\"deviceId\":\"" + k257 + "\"}", false, std::nullopt},
                      LoadCase{"DeviceIdWithSpace", R"({"deviceId":"a b"})", false, std::nullopt},
                      LoadCase{"DeviceIdNonAscii", "{\"deviceId\":\"caf\xc3\xa9\"}", false, std::nullopt},
                      LoadCase{"DeviceIdNumber", R"({"deviceId":42})", false, std::nullopt},
                      LoadCase{"DeviceIdNull", R"({"deviceId":null})", false, std::nullopt},
                      LoadCase{"NotJson", "{\"deviceId\":", true, std::nullopt, true},
                      LoadCase{"NotAnObject", "[\"deviceId\"]", true, std::nullopt, true},
                      LoadCase{"NotUtf8", "{\"deviceId\":\"\xff\"}", true, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A store file another user owns, or that group or others may write, may not hold this device's
// identity: it is set aside as a damaged one is, with a log line that says why.
class UntrustedStore : public AccountTest {
 protected:
  void expect_set_aside(mode_t mode, uid_t owner, std::string_view reason) {
    const std::string planted = R"({"deviceId":"planted-device"})";
    write_store(planted);
    ASSERT_EQ(::chmod(store_path().c_str(), mode), 0);
    ASSERT_EQ(::chown(store_path().c_str(), owner, owner), 0);
    logging::ScopedCapture capture;
    load();
    const auto s = snapshot();
    EXPECT_TRUE(s.synced);
    EXPECT_FALSE(s.device_id.has_value()) << "the planted identity is not taken";
    const auto aside = set_aside_files(store_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), planted);
    bool said_why = false;
    for (const auto& event : capture.events())
      said_why = said_why || event.line.find(reason) != std::string::npos;
    EXPECT_TRUE(said_why);
  }
};

TEST_F(UntrustedStore, AFileOthersMayWriteIsSetAside) {
  expect_set_aside(0666, ::geteuid(), "writable by group or others");
}

TEST_F(UntrustedStore, AnotherUsersFileIsSetAside) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's file needs root";
  expect_set_aside(0600, 12345, "owned by another user");
}

TEST_F(AccountTest, BeforeTheLoadEveryStateAccessReportsIt) {
  EXPECT_EQ(desktop_account::state().error(), "The account store is not initialized");
  EXPECT_EQ(desktop_account::current_binding().error(), "The account store is not initialized");
  EXPECT_EQ(desktop_account::get_device_id(handle()).error(), "The account store is not initialized");
  EXPECT_EQ(desktop_account::save_gateway_token_command(handle(), "tok", "x:0").error(),
            "The account store is not initialized");
  // The token read and write touch only the file and work regardless.
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-1")));
  auto token = desktop_account::read_gateway_token(handle());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->expose(), "tok-1");
}

TEST_F(AccountTest, LoadRunsOnceAndARestartMakesANewInstance) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  const auto first = snapshot();
  write_store(R"({"deviceId":"dev-2"})");
  load();
  EXPECT_EQ(snapshot().instance, first.instance) << "a second load in the same run does nothing";
  EXPECT_EQ(snapshot().device_id->expose(), "dev-1");

  // The next start of the program: same file, same revision, different key.
  desktop_account::testing::reset_account_state();
  load();
  const auto second = snapshot();
  EXPECT_EQ(second.revision, first.revision);
  EXPECT_NE(second.instance, first.instance);
  EXPECT_NE(desktop_account::binding_key(second), desktop_account::binding_key(first));
  EXPECT_EQ(second.device_id->expose(), "dev-2");
}

TEST_F(AccountTest, WithoutTheStoreFacilityTheLoadIsUnsynced) {
  app_.emplace(dir_.path, false);
  load();
  EXPECT_FALSE(snapshot().synced);
  EXPECT_EQ(desktop_account::get_device_id(handle()).error(), "Native credential storage could not be saved");
}

TEST_F(AccountTest, ADamagedFileIsSetAsideAndTheNextSavesSucceed) {
  const std::string damaged = R"({"deviceId":"dev-1", "gatewayToken": )";
  write_store(damaged);
  ::chmod(store_path().c_str(), 0644);
  load();
  EXPECT_TRUE(snapshot().synced);
  const auto aside = set_aside_files(store_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), damaged);
  EXPECT_EQ(mode_of(aside[0]), 0600u) << "it may hold a sealed token: owner-only like the store";

  auto id = desktop_account::get_device_id(handle());
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(snapshot().revision, 1u);
  const std::string key = bind();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key, *desktop_account::current_binding().value());
  EXPECT_EQ(opened_store(), json::parse(R"({"deviceId":")" + *id + R"("})"));
  EXPECT_EQ(mode_of(store_path()), 0600u);
  ASSERT_TRUE(desktop_account::save_gateway_token_command(handle(), "tok-1", key));
  EXPECT_EQ(desktop_account::read_gateway_token(handle())->expose(), "tok-1");
  EXPECT_EQ(slurp(aside[0]), damaged) << "the set-aside file is left alone";
}

TEST_F(AccountTest, ADamagedFileFoundByTheStartUpClearingIsSetAsideToo) {
  // The start-up clearing of a stored session opens the store before the load does.
  write_store("{\"deviceId\":\"dev-1\",");
  EXPECT_FALSE(desktop_account::read_gateway_token(handle()));
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-1")));
  EXPECT_EQ(set_aside_files(store_path()).size(), 1u);
  load();
  EXPECT_TRUE(snapshot().synced);
  EXPECT_EQ(desktop_account::read_gateway_token(handle())->expose(), "tok-1");
}

TEST_F(AccountTest, AStoreFileThatIsALinkIsNeitherReadNorWrittenThrough) {
  const fs::path elsewhere = dir_.path / "elsewhere.json";
  spit(elsewhere, R"({"deviceId":"dev-1"})");
  fs::create_directories(store_path().parent_path());
  fs::create_symlink(elsewhere, store_path());
  load();
  EXPECT_FALSE(snapshot().synced);
  EXPECT_EQ(desktop_account::get_device_id(handle()).error(), "Native credential storage could not be saved");
  EXPECT_FALSE(desktop_account::write_gateway_token(handle(), base::Secret("tok")));
  EXPECT_EQ(slurp(elsewhere), R"({"deviceId":"dev-1"})");
  EXPECT_TRUE(fs::is_symlink(store_path()));
}

// A device id sealed with a key that is gone or damaged is not lost at the next save: the file that
// holds it is set aside whole, with a line saying why, and a new device id is made.
TEST_F(AccountTest, ADeviceIdThatNoLongerOpensIsSetAsideNotReplaced) {
  const fs::path config = dir_.path / "config" / kIdentifier;
  const fs::path key = desktop_account::data_protection::key_path(config);
  for (const char* broken : {"missing key", "damaged key"}) {
    SCOPED_TRACE(broken);
    desktop_account::testing::reset_account_state();
    app_.reset();
    fs::remove_all(store_path().parent_path());
    auto sealed = desktop_account::data_protection::protect(config, "deviceId", "dev-sealed");
    ASSERT_TRUE(sealed) << sealed.error();
    const std::string file = R"({"deviceId":")" + *sealed + R"("})";
    write_store(file);
    if (std::string_view(broken) == "missing key")
      fs::remove(key);
    else
      spit(key, "short");

    logging::ScopedCapture capture;
    load();
    EXPECT_TRUE(snapshot().synced);
    EXPECT_FALSE(snapshot().device_id);
    const auto aside = set_aside_files(store_path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), file) << "the sealed device id is kept";
    EXPECT_EQ(mode_of(aside[0]), 0600u);
    EXPECT_TRUE(capture.contains(logging::Level::warn, "verizorodar_uva::desktop_account",
                                 "The stored device identity could not be opened"));

    auto id = desktop_account::get_device_id(handle());
    ASSERT_TRUE(id) << id.error();
    EXPECT_NE(*id, "dev-sealed");
    EXPECT_EQ(slurp(aside[0]), file) << "the next save leaves it alone";
  }
}

// A store file that cannot be opened fails every save with one fixed text; the log says why.
TEST_F(AccountTest, AStoreThatCannotBeOpenedIsLoggedWithItsReason) {
  for (const char* kind : {"link", "folder", "pipe"}) {
    SCOPED_TRACE(kind);
    desktop_account::testing::reset_account_state();
    app_.reset();
    fs::remove_all(store_path().parent_path());
    fs::create_directories(store_path().parent_path());
    if (std::string_view(kind) == "link")
      fs::create_symlink(dir_.path / "elsewhere.json", store_path());
    else if (std::string_view(kind) == "folder")
      fs::create_directory(store_path());
    else
      ASSERT_EQ(::mkfifo(store_path().c_str(), 0600), 0);
    load();
    logging::ScopedCapture capture;
    EXPECT_EQ(desktop_account::get_device_id(handle()).error(),
              "Native credential storage could not be saved");
    bool said_why = false;
    for (const auto& e : capture.events())
      if (e.message == "The account store could not be opened") {
        said_why = true;
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0].first, "error");
        EXPECT_FALSE(e.fields[0].second.empty());
      }
    EXPECT_TRUE(said_why);
  }
}

// ---------------------------------------------------------------------------------------------------
// The save primitive

TEST_F(AccountTest, SaveWritesTheDeviceIdOwnerOnlyAndRemovesTheGatewayToken) {
  load();
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-1")));
  ASSERT_TRUE(store_json().as_object().contains("gatewayToken"));
  {
    auto transition = desktop_account::detail::transition_lock().lock();
    auto held = desktop_account::state();
    ASSERT_TRUE(held);
    ASSERT_TRUE(desktop_account::save_native_credentials(**held, true, "dev-9", handle()));
    EXPECT_EQ((*held)->revision, 1u);
    EXPECT_TRUE((*held)->signed_in);
    EXPECT_TRUE((*held)->synced);
  }
  EXPECT_EQ(opened_store(), json::parse(R"({"deviceId":"dev-9"})"));
  EXPECT_EQ(mode_of(store_path()), 0600u);
  EXPECT_FALSE(desktop_account::read_gateway_token(handle()));
}

TEST_F(AccountTest, SaveFailuresRaiseTheRevisionAndLeaveTheStateUnsynced) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  const std::string key = bind();
  auto transition = desktop_account::detail::transition_lock().lock();

  // An invalid device id: the revision still rises and the old id stays.
  {
    auto held = desktop_account::state();
    EXPECT_EQ(desktop_account::save_native_credentials(**held, true, "has space", handle()).error(),
              "Invalid native credential values");
    EXPECT_EQ((*held)->revision, 2u);
    EXPECT_FALSE((*held)->synced);
    EXPECT_FALSE((*held)->signed_in);
    EXPECT_EQ((*held)->device_id->expose(), "dev-1");
    EXPECT_EQ(desktop_account::credential_snapshot(**held).error(),
              "Native credentials require an explicit successful save or clear");
  }
  EXPECT_FALSE(*desktop_account::current_binding());

  // A write that fails: the file's place is taken by a folder.
  fs::remove(store_path());
  fs::create_directories(store_path() / "blocked");
  {
    auto held = desktop_account::state();
    EXPECT_EQ(desktop_account::save_native_credentials(**held, true, "dev-2", handle()).error(),
              "Native credential storage could not be saved");
    EXPECT_EQ((*held)->revision, 3u);
    EXPECT_EQ((*held)->device_id->expose(), "dev-2") << "the state keeps the new id, unsynced";
    EXPECT_FALSE((*held)->synced);
  }
  EXPECT_FALSE(*desktop_account::current_binding());

  // The last revision: nothing else changes.
  fs::remove_all(store_path());
  {
    auto held = desktop_account::state();
    (*held)->revision = std::numeric_limits<std::uint64_t>::max();
    (*held)->synced = true;
    (*held)->signed_in = true;
    EXPECT_EQ(desktop_account::save_native_credentials(**held, false, "dev-3", handle()).error(),
              "Native credential revision is exhausted");
    EXPECT_EQ((*held)->revision, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE((*held)->synced);
    EXPECT_FALSE((*held)->signed_in);
    EXPECT_EQ((*held)->device_id->expose(), "dev-2");
  }
  (void)key;
}

TEST_F(AccountTest, CredentialSnapshotFollowsTheBoundSignIn) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  {
    auto held = desktop_account::state();
    auto snap = desktop_account::credential_snapshot(**held);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(*snap) << "synced, but no sign-in bound";
  }
  bind();
  auto held = desktop_account::state();
  auto snap = desktop_account::credential_snapshot(**held);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->expose(), "dev-1");
}

// ---------------------------------------------------------------------------------------------------
// The gateway token

TEST_F(AccountTest, GatewayTokenIsStoredProtectedAndReadBack) {
  const std::string token = "eyJhbGciOi.eyJleHAiOjF9.c2ln";
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret(token)));
  const std::string file = slurp(store_path());
  EXPECT_EQ(file.find(token), std::string::npos) << "never the plain token";
  EXPECT_EQ(file.find("c2ln"), std::string::npos);
  const auto stored = std::string(store_json().at("gatewayToken").as_string());
  EXPECT_TRUE(stored.starts_with("dp1:"));
  EXPECT_EQ(mode_of(store_path()), 0600u);
  const fs::path key = desktop_account::data_protection::key_path(dir_.path / "config" / kIdentifier);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);

  auto read = desktop_account::read_gateway_token(handle());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->expose(), token);

  // A second write protects afresh with the same key.
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("second")));
  EXPECT_NE(std::string(store_json().at("gatewayToken").as_string()), stored);
  EXPECT_EQ(desktop_account::read_gateway_token(handle())->expose(), "second");
}

TEST_F(AccountTest, AnUnreadableStoredTokenReadsAsNone) {
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-1")));
  const std::string sealed(store_json().at("gatewayToken").as_string());
  std::string flipped = sealed;
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

  auto store = desktop_account::open_account_store(handle());
  ASSERT_TRUE(store);
  const std::vector<json::value> values = {
      json::value(42),         json::value(nullptr), json::value(""),     json::value("tok"),
      json::value("dp1:%%%%"), json::value(flipped), json::value("dp1:"), json::value(json::array{})};
  for (const auto& v : values) {
    (*store)->set("gatewayToken", v);
    EXPECT_FALSE(desktop_account::read_gateway_token(handle())) << json::serialize(v);
  }
  (*store)->set("gatewayToken", json::value(sealed));
  EXPECT_TRUE(desktop_account::read_gateway_token(handle()));

  // Protected with another key (another user's folder): not readable here.
  fs::remove(desktop_account::data_protection::key_path(dir_.path / "config" / kIdentifier));
  EXPECT_FALSE(desktop_account::read_gateway_token(handle()));
}

TEST_F(AccountTest, ADamagedKeyIsReplacedOnTheNextWrite) {
  const fs::path key = desktop_account::data_protection::key_path(dir_.path / "config" / kIdentifier);
  spit(key, "short");
  EXPECT_FALSE(desktop_account::read_gateway_token(handle()));
  ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret("tok-1")));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(desktop_account::read_gateway_token(handle())->expose(), "tok-1");
}

class TokenCommand : public AccountTest {
 protected:
  void SetUp() override {
    load();
    key = bind();
  }
  std::expected<void, std::string> save(std::string token, std::string_view expected) {
    return desktop_account::save_gateway_token_command(handle(), std::move(token), expected);
  }
  std::string key;
};

TEST_F(TokenCommand, SavesOnlyForTheCurrentKeyAndAValidToken) {
  EXPECT_EQ(save("tok", key + "0").error(), "The account changed before its gateway token could be saved");
  EXPECT_EQ(save("tok", "").error(), "The account changed before its gateway token could be saved");
  EXPECT_FALSE(desktop_account::read_gateway_token(handle()));

  struct Case {
    std::string token;
    bool ok;
  };
  const std::vector<Case> cases = {{"a", true},
                                   {std::string(65536, '~'), true},
                                   {std::string(65537, 'a'), false},
                                   {"", false},
                                   {"has space", false},
                                   {"tab\there", false},
                                   {"caf\xc3\xa9", false}};
  for (const auto& c : cases) {
    auto r = save(c.token, key);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(desktop_account::read_gateway_token(handle())->expose(), c.token);
    } else {
      EXPECT_EQ(r.error(), "Invalid gateway token") << c.token.size();
    }
  }
}

TEST_F(TokenCommand, AnUnsyncedStateIsAnAccountChangeEvenForAnInvalidToken) {
  {
    auto held = desktop_account::state();
    (*held)->synced = false;
  }
  EXPECT_EQ(save("has space", key).error(), "The account changed before its gateway token could be saved");
  {
    auto held = desktop_account::state();
    (*held)->synced = true;
    (*held)->signed_in = false;
  }
  EXPECT_EQ(save("tok", key).error(), "The account changed before its gateway token could be saved");
}

TEST_F(TokenCommand, BrokenLocksAndAFailedWrite) {
  fs::remove(store_path());
  fs::create_directories(store_path() / "blocked");
  EXPECT_EQ(save("tok", key).error(), "The gateway token could not be saved");
  fs::remove_all(store_path());

  desktop_account::detail::state_cell().lock()->poison();
  EXPECT_EQ(save("tok", key).error(), "The account store is unavailable");
  desktop_account::detail::state_cell().clear_poison();
  desktop_account::detail::transition_lock().lock()->poison();
  EXPECT_EQ(save("tok", key).error(), "The account store is unavailable");
}

// A save that answers failure leaves the file and the store object as they were, and no later write
// of the store (the saver, the flush at exit) brings the refused token to disk.
class FailedTokenSave : public TokenCommand {
 protected:
  void SetUp() override {
    TokenCommand::SetUp();
    ASSERT_TRUE(save("tok-old", key));
    before_ = slurp(store_path());
    sealed_before_ = std::string(store_json().at("gatewayToken").as_string());
    // The file's place is taken by a folder, so the write fails.
    fs::rename(store_path(), dir_.path / "kept");
    fs::create_directories(store_path() / "blocked");
  }
  // Puts the file back and writes every store with unsaved changes, as the saver and the exit do.
  void restore_and_flush() {
    fs::remove_all(store_path());
    fs::rename(dir_.path / "kept", store_path());
    handle().state<plugins::store::Stores>().flush();
  }
  void expect_unchanged() {
    auto store = desktop_account::open_account_store(handle());
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("gatewayToken"), json::value(sealed_before_)) << "the store object is unchanged";
    restore_and_flush();
    EXPECT_EQ(slurp(store_path()), before_);
    EXPECT_EQ(desktop_account::read_gateway_token(handle())->expose(), "tok-old");
  }
  std::string before_;
  std::string sealed_before_;
};

TEST_F(FailedTokenSave, TheCommand) {
  EXPECT_EQ(save("tok-new", key).error(), "The gateway token could not be saved");
  expect_unchanged();
}

TEST_F(FailedTokenSave, TheRefreshedToken) {
  auto transition = desktop_account::detail::transition_lock().lock();
  {
    auto held = desktop_account::state();
    const device_authority::CapturedAccount captured{key, *(*held)->device_id};
    auto in_force = device_authority::save_refreshed_gateway_token(captured, **held, base::Secret("tok-old"),
                                                                   base::Secret("tok-new"), handle());
    ASSERT_TRUE(in_force);
    EXPECT_EQ(in_force->expose(), "tok-old");
  }
  expect_unchanged();
}

// ---------------------------------------------------------------------------------------------------
// The refreshed-token save

TEST_F(AccountTest, RefreshedTokenIsSavedOnlyForTheCapturedAccount) {
  write_store(R"({"deviceId":"dev-1"})");
  load();
  const std::string key = bind();
  using device_authority::CapturedAccount;
  auto secret = [](std::string_view s) { return std::optional<base::Secret>(base::Secret(s)); };
  auto run = [&](const CapturedAccount& captured, std::optional<base::Secret> current,
                 std::optional<base::Secret> refreshed) -> std::optional<std::string> {
    auto transition = desktop_account::detail::transition_lock().lock();
    auto held = desktop_account::state();
    auto r = device_authority::save_refreshed_gateway_token(captured, **held, std::move(current),
                                                            std::move(refreshed), handle());
    return r ? std::optional<std::string>(r->expose()) : std::nullopt;
  };
  auto stored = [&]() -> std::optional<std::string> {
    auto t = desktop_account::read_gateway_token(handle());
    return t ? std::optional<std::string>(t->expose()) : std::nullopt;
  };
  const CapturedAccount same{key, base::Secret("dev-1")};

  EXPECT_EQ(run(same, secret("old"), secret("new")), "new");
  EXPECT_EQ(stored(), "new");
  EXPECT_EQ(run(same, secret("old"), std::nullopt), "old") << "nothing refreshed: the current token stands";
  EXPECT_EQ(run(same, secret("old"), secret("bad token")), "old");
  EXPECT_EQ(run(same, secret("bad current"), secret("bad token")), std::nullopt);
  EXPECT_EQ(run(same, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(stored(), "new");

  // Another account: both tokens are discarded and nothing is written.
  EXPECT_EQ(run(CapturedAccount{key + "1", base::Secret("dev-1")}, secret("old"), secret("newer")),
            std::nullopt);
  EXPECT_EQ(run(CapturedAccount{key, base::Secret("dev-2")}, secret("old"), secret("newer")), std::nullopt);
  EXPECT_EQ(stored(), "new");

  // A write that fails answers the current token when it is valid.
  fs::remove(store_path());
  fs::create_directories(store_path() / "blocked");
  EXPECT_EQ(run(same, secret("old"), secret("newer")), "old");
  EXPECT_EQ(run(same, std::nullopt, secret("newer")), std::nullopt);
}

}  // namespace
