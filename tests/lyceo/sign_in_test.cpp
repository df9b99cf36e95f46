// Signing in with a password and answering pending terms, through the session commands as the
// sign-in page calls them, against the stand-in account service over TLS: what is sent, what the
// session becomes, what is announced and which codes come back.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "account_paths.hpp"
#include "account_rig.hpp"
#include "account_service_process.hpp"
#include "gateway/engine.hpp"
#include "gateway/provider_store.hpp"
#include "logging/logging.hpp"
#include "lyceo/own_providers.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_settings.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "plugins/store.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace lyceotest;

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

class SignIn : public accounttest::SessionCommands {
 protected:
  std::string phases_announced() {
    std::string out;
    for (const auto& s : announced())
      out += std::string(s.at("phase").as_string()) + " ";
    return out;
  }
};

// Every failure of the account service's answer to the sign-in becomes its one code, and the session
// goes back to signedOut without a notice, both moves announced.
TEST_F(SignIn, FailedSignInsAnswerTheirCodeAndReturnToSignedOut) {
  install();
  struct Case {
    std::string_view username, password, scenario, code;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"alice_01", "wrong", "{}", "LYCEO_INVALID_CREDENTIALS"},
           {"bob_02", "correct horse", "{}", "LYCEO_ACCOUNT_DISABLED"},
           {"dave_04", "correct horse", "{}", "LYCEO_PENDING_REVIEW"},
           {"alice_01", "correct horse",
            R"({"/api/auth/sign-in/username":{"status":429,"code":"TOO_MANY_ATTEMPTS"}})",
            "LYCEO_TOO_MANY_ATTEMPTS"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"status":429}})",
            "LYCEO_RATE_LIMITED"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"status":429,"code":"TOO_SOON"}})",
            "LYCEO_TRY_AGAIN"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"status":502}})",
            "LYCEO_SERVICE_UNAVAILABLE"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"status":204}})",
            "LYCEO_INVALID_RESPONSE"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"reset":true}})", "LYCEO_NETWORK"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"setAuthToken":"absent"}})",
            "LYCEO_INVALID_RESPONSE"},
           {"alice_01", "correct horse", R"({"/api/auth/sign-in/username":{"setAuthToken":"space"}})",
            "LYCEO_INVALID_RESPONSE"},
       }) {
    SCOPED_TRACE(std::string(c.username) + " " + std::string(c.scenario));
    service_->set_scenario(c.scenario);
    const std::size_t before = announced().size();
    EXPECT_EQ(sign_in(c.username, c.password), err(c.code));
    const json::object s = status();
    EXPECT_EQ(s.at("phase"), "signedOut");
    EXPECT_TRUE(s.at("notice").is_null());
    const auto events = announced_at_least(before + 2);
    ASSERT_EQ(events.size(), before + 2);
    EXPECT_EQ(events[before].at("phase"), "signingIn");
    EXPECT_EQ(events[before + 1].at("phase"), "signedOut");
  }
  // No usable token: no credential was ever asked for.
  EXPECT_TRUE(sent(kCredentialPath).empty());
}

// What was typed is checked before anything is sent: the user name by its rule, the password by its
// length in characters.
TEST_F(SignIn, TypedTextIsCheckedBeforeAnythingIsSent) {
  install();
  const std::string long_password(129, 'p');
  for (auto [username, password] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"al", "correct horse"},
           {"abcdefghijklmnopqrstuvwxy", "correct horse"},
           {"_alice", "correct horse"},
           {"", "correct horse"},
           {"alice@", "correct horse"},
           {"alice_01", ""},
           {"alice_01", long_password},
       }) {
    SCOPED_TRACE(std::string(username));
    EXPECT_EQ(sign_in(username, password), err("LYCEO_INVALID_INPUT"));
    EXPECT_EQ(status().at("phase"), "signedOut");
  }
  EXPECT_TRUE(sent(kSignInPath).empty());
  // 128 characters of two bytes each pass the length rule and are sent as typed.
  std::string wide;
  for (int i = 0; i < 128; ++i)
    wide += "é";
  EXPECT_EQ(sign_in("alice_01", wide), err("LYCEO_INVALID_CREDENTIALS"));
  const auto requests = sent(kSignInPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body).at("password"), json::value(wide));
}

// The user name is sent in its canonical form and the e-mail address lower-cased; the body keeps its
// key order.
TEST_F(SignIn, IdentifiersAreSentCanonical) {
  install();
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/credential":{"status":403,"code":"BANNED_USER"}})");
  EXPECT_EQ(sign_in("  ALICE_01 ", "correct horse", true), err("LYCEO_ACCOUNT_DISABLED"));
  EXPECT_EQ(sign_in(" Alice@UNI.test", "correct horse"), err("LYCEO_ACCOUNT_DISABLED"));
  const auto requests = sent(kSignInPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"username":"alice_01","password":"correct horse","rememberMe":true})");
  EXPECT_EQ(requests[1].body,
            R"({"username":"alice@uni.test","password":"correct horse","rememberMe":false})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].header("authorization"));
  // Each refused credential ended its session token in the background.
  const auto credentials = sent(kCredentialPath);
  ASSERT_EQ(credentials.size(), 2u);
  for (const auto& c : credentials)
    EXPECT_TRUE(signed_out_eventually(c.header("authorization")->substr(7)));
}

// A second sign-in while the first is waiting for its reply is refused at once and does not disturb
// the first.
TEST_F(SignIn, ASecondSignInWhileOneRunsIsBusy) {
  install();
  service_->set_scenario(R"({"/api/auth/sign-in/username":{"status":401,"delayMs":600}})");
  auto first = app_->invoke(
      "lyceo_sign_in",
      json::object{{"input", {{"username", "alice_01"}, {"password", "x"}, {"remember", false}}}}, kSignIn);
  ASSERT_TRUE(fwtest::eventually([&] { return status().at("phase") == "signingIn"; }));
  EXPECT_EQ(sign_in("alice_01", "correct horse"), err("LYCEO_BUSY"));
  EXPECT_EQ(status().at("phase"), "signingIn");
  EXPECT_EQ(first.get(), err("LYCEO_INVALID_CREDENTIALS"));
  EXPECT_EQ(status().at("phase"), "signedOut");
  EXPECT_EQ(sent(kSignInPath).size(), 1u);
}

// The start of a sign-in clears the notice, in the record and in the settings store.
TEST_F(SignIn, TheStartOfASignInClearsTheNotice) {
  fs::create_directories(settings_file().parent_path());
  std::ofstream(settings_file()) << R"({"notice":"sessionExpired","username":"alice_01"})";
  install();
  json::object before = status();
  EXPECT_EQ(before.at("notice"), "sessionExpired");
  EXPECT_EQ(before.at("username"), "alice_01");
  EXPECT_EQ(sign_in("alice_01", "wrong"), err("LYCEO_INVALID_CREDENTIALS"));
  EXPECT_TRUE(status().at("notice").is_null());
  EXPECT_FALSE(lyceo::settings::load(app_->handle).notice);
}

// An account that has not accepted the terms waits in termsRequired with the version to accept;
// declining drops the pending sign-in, ends its token and keeps the notice in memory only.
TEST_F(SignIn, TermsRequiredThenDeclined) {
  install();
  EXPECT_EQ(sign_in("carol_03", "correct horse"), ok(nullptr));
  json::object s = status();
  EXPECT_EQ(s.at("phase"), "termsRequired");
  EXPECT_EQ(s.at("termsVersion"), "2026-09");
  EXPECT_EQ(s.at("username"), "carol_03");
  const auto terms = sent(kTermsPath);
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].method, "GET");
  const std::string token = terms[0].header("authorization")->substr(7);

  // Not the version that was asked for, or not from the sign-in window: nothing changes.
  EXPECT_EQ(app_->call("lyceo_accept_terms", json::object{{"version", "2026-10"}}, kSignIn),
            err("LYCEO_BUSY"));
  EXPECT_EQ(app_->call("lyceo_accept_terms", json::object{{"version", "2026-09"}}, "main"),
            err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(app_->call("lyceo_decline_terms", json::object{}, "main"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(status().at("phase"), "termsRequired");
  EXPECT_EQ(sent(kTermsPath).size(), 1u);

  const bool settings_existed = fs::exists(settings_file());
  EXPECT_EQ(app_->call("lyceo_decline_terms", json::object{}, kSignIn), ok(nullptr));
  s = status();
  EXPECT_EQ(s.at("phase"), "signedOut");
  EXPECT_EQ(s.at("notice"), "signedOut");
  EXPECT_TRUE(s.at("termsVersion").is_null());
  EXPECT_TRUE(signed_out_eventually(token));
  EXPECT_FALSE(lyceo::settings::load(app_->handle).notice) << "the decline's notice is not saved";
  (void)settings_existed;
  // Neither answer works outside termsRequired.
  EXPECT_EQ(app_->call("lyceo_decline_terms", json::object{}, kSignIn), err("LYCEO_BUSY"));
  EXPECT_EQ(app_->call("lyceo_accept_terms", json::object{{"version", "2026-09"}}, kSignIn),
            err("LYCEO_BUSY"));
}

// The terms lookup maps its own failures: 401 is a signed-out session here, not a wrong password;
// the token is ended and the session returns to signedOut.
TEST_F(SignIn, TermsLookupFailures) {
  install();
  for (auto [scenario, code] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"GET /api/auth/lyceo/desktop/tos":{"status":401}})", "LYCEO_SIGNED_OUT"},
           {R"({"GET /api/auth/lyceo/desktop/tos":{"status":500}})", "LYCEO_SERVICE_UNAVAILABLE"},
           {R"({"GET /api/auth/lyceo/desktop/tos":{"body":{"version":7}}})", "LYCEO_INVALID_RESPONSE"},
           {R"({"GET /api/auth/lyceo/desktop/tos":{"oversize":65537}})", "LYCEO_INVALID_RESPONSE"},
           // Only an object is a reply: the array form a record may be read from is not one.
           {R"({"GET /api/auth/lyceo/desktop/tos":{"body":["2026-09"]}})", "LYCEO_INVALID_RESPONSE"},
           {R"({"GET /api/auth/lyceo/desktop/tos":{"body":"2026-09"}})", "LYCEO_INVALID_RESPONSE"},
       }) {
    SCOPED_TRACE(std::string(scenario));
    service_->set_scenario(scenario);
    EXPECT_EQ(sign_in("carol_03", "correct horse"), err(code));
    EXPECT_EQ(status().at("phase"), "signedOut");
    const auto terms = sent(kTermsPath);
    ASSERT_FALSE(terms.empty());
    EXPECT_TRUE(signed_out_eventually(terms.back().header("authorization")->substr(7)));
  }
  // An empty version is a version.
  service_->set_scenario(R"({"GET /api/auth/lyceo/desktop/tos":{"body":{"version":""}}})");
  EXPECT_EQ(sign_in("carol@uni.test", "correct horse"), ok(nullptr));
  const json::object s = status();
  EXPECT_EQ(s.at("termsVersion"), "");
  EXPECT_TRUE(s.at("username").is_null()) << "an e-mail sign-in does not know the user name";
}

// A refused acceptance ends the pending sign-in for good, its token included.
TEST_F(SignIn, ARefusedAcceptanceEndsThePendingSignIn) {
  install();
  ASSERT_EQ(sign_in("carol_03", "correct horse"), ok(nullptr));
  const std::string token = sent(kTermsPath).back().header("authorization")->substr(7);
  service_->set_scenario(R"({"POST /api/auth/lyceo/desktop/tos":{"status":401}})");
  // The sign-in's own announcements reach the listener on the event thread: count from its last.
  ASSERT_TRUE(phases_since(0, "termsRequired").ends_with("termsRequired "));
  const std::size_t before = announced().size();
  EXPECT_EQ(app_->call("lyceo_accept_terms", json::object{{"version", "2026-09"}}, kSignIn),
            err("LYCEO_SIGNED_OUT"));
  const json::object s = status();
  EXPECT_EQ(s.at("phase"), "signedOut");
  EXPECT_TRUE(s.at("notice").is_null());
  // Each announcement carries the status as it is when it is sent, so the end's own announcement may
  // be followed by another of the same signed-out status; nothing else may come after it.
  const auto events = announced_at_least(before + 2);
  const std::string phases = phases_since(before, "signedOut");
  ASSERT_GE(events.size(), before + 2) << phases;
  EXPECT_EQ(events[before].at("phase"), "signingIn") << phases;
  for (std::size_t i = before + 1; i < events.size(); ++i)
    EXPECT_EQ(events[i].at("phase"), "signedOut") << phases;
  const auto accepted = sent(kTermsPath).back();
  EXPECT_EQ(accepted.method, "POST");
  EXPECT_EQ(accepted.body, R"({"version":"2026-09"})");
  EXPECT_TRUE(signed_out_eventually(token));
}

// The window gate and the session manager's presence come before everything else.
TEST_F(SignIn, GateAndManager) {
  EXPECT_EQ(sign_in("alice_01", "correct horse"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(app_->call("lyceo_status", json::object{}, kSignIn), err("LYCEO_UNAVAILABLE"));
  install();
  EXPECT_EQ(sign_in("alice_01", "correct horse", false, "main"), err("LYCEO_UNAVAILABLE"));
  EXPECT_TRUE(sent(kSignInPath).empty());
  std::this_thread::sleep_for(50ms);  // an announcement would have reached the listener by now
  EXPECT_TRUE(announced().empty());
  // The status answers both windows; a fresh start's snapshot writes every key.
  EXPECT_EQ(status("main"), status(kSignIn));
  EXPECT_EQ(
      json::value(status()),
      json::parse(
          R"({"phase":"signedOut","username":null,"remembered":false,"rememberAvailable":true,"models":[],"keyExpiresAt":null,"notice":null,"providers":[],"hasPassword":false,"inviteCode":null,"invitesLeft":0,"termsVersion":null})"));
  // A main window's label may carry a suffix; other windows get nothing.
  (void)app_->handle.create_window("main-2", framework::WebviewUrl::app("/index.html"));
  (void)app_->handle.create_window("settings", framework::WebviewUrl::app("/index.html"));
  EXPECT_TRUE(app_->call("lyceo_status", json::object{}, "main-2").ok);
  EXPECT_EQ(app_->call("lyceo_status", json::object{}, "settings"), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(sign_in("alice_01", "correct horse", false, "main-2"), err("LYCEO_UNAVAILABLE"));
}

// The whole sign-in: the credential is asked for with the new token and the expected user name, the
// session is installed and the status shows the student.
TEST_F(SignIn, SignsInAndInstalls) {
  install();
  EXPECT_EQ(sign_in("Alice_01", "correct horse"), ok(nullptr));
  const json::object s = status();
  EXPECT_EQ(s.at("phase"), "signedIn");
  EXPECT_EQ(s.at("username"), "alice_01");
  EXPECT_FALSE(s.at("models").as_array().empty());
  EXPECT_TRUE(s.at("notice").is_null());
  const auto credentials = sent(kCredentialPath);
  ASSERT_EQ(credentials.size(), 1u);
  EXPECT_TRUE(credentials[0].header("authorization")->starts_with("Bearer "));
  ASSERT_TRUE(fwtest::eventually([&] { return announced().back().at("phase") == "signedIn"; }, 3s))
      << phases_announced();
  EXPECT_EQ(announced().front().at("phase"), "signingIn");
  // Signed in, a new sign-in is refused.
  EXPECT_EQ(sign_in("alice_01", "correct horse"), err("LYCEO_BUSY"));
}

// Accepting the terms finishes the sign-in; the accepted version stays in the status.
TEST_F(SignIn, AcceptedTermsFinishTheSignIn) {
  install();
  ASSERT_EQ(sign_in("carol_03", "correct horse", true), ok(nullptr));
  EXPECT_EQ(app_->call("lyceo_accept_terms", json::object{{"version", "2026-09"}}, kSignIn), ok(nullptr));
  const json::object s = status();
  EXPECT_EQ(s.at("phase"), "signedIn");
  EXPECT_EQ(s.at("termsVersion"), "2026-09");
  EXPECT_EQ(s.at("username"), "carol_03");
}

// The student's own providers that cannot be prepared leave the sign-in usable; the warning names
// the error by its code.
TEST_F(SignIn, OwnProvidersThatCannotBePreparedAreLoggedWithTheirCode) {
  install();
  const auto base = app_->handle.path().app_local_data_dir();
  ASSERT_TRUE(base);
  const auto paths = lyceo_gateway::providers::StorePaths::for_student(
      lyceo_gateway::engine::student_root(*base, "u-1"), lyceo::session::provider_tag);
  fs::create_directories(paths.providers.parent_path());
  std::ofstream(paths.providers) << "not json";
  logging::ScopedCapture capture;
  ASSERT_EQ(sign_in("alice_01"), ok(nullptr));
  EXPECT_EQ(status().at("phase"), "signedIn");
  bool warned = false;
  for (const auto& e : capture.events())
    if (e.message == "Lyceo could not prepare the student's own providers") {
      warned = true;
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].first, "code");
      EXPECT_TRUE(e.fields[0].second.starts_with("LYCEO_")) << e.fields[0].second;
    }
  EXPECT_TRUE(warned);
}

}  // namespace
