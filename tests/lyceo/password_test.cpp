// The password commands and the invitation graph of a signed-in student, against the stand-in
// account service: what is checked before anything is sent, the mapping of every refusal (for these
// and the registration's operations), the change that ends the session with the service's new
// session signed out, the first password that only marks the session, and the graph as the service
// gives it.

#include <string>
#include <thread>

#include "account_rig.hpp"
#include "framework/app.hpp"

namespace {

using namespace accounttest;

class Password : public SessionCommands {
 protected:
  ipctest::Answer change(std::string_view current, std::string_view next, std::string_view webview = "main") {
    return call("lyceo_change_password",
                json::object{{"input", {{"currentPassword", current}, {"newPassword", next}}}}, webview);
  }
  ipctest::Answer set(std::string_view password, std::string_view webview = "main") {
    return call("lyceo_set_password", json::object{{"input", {{"password", password}}}}, webview);
  }
  ipctest::Answer invites(std::string_view webview = "main") {
    return call("lyceo_invites", json::object{}, webview);
  }
  // The session token the stand-in saw on the last credential request.
  std::string session_token() {
    auto credentials = sent("/api/auth/lyceo/desktop/credential");
    return credentials.empty() ? std::string() : credentials.back().header("authorization")->substr(7);
  }
};

// Every (status, code) of a refused reply becomes one code, by operation: the registration's three,
// the two password operations and the invitation graph.
TEST_F(Password, EveryRefusalMapsToItsCodeByOperation) {
  sign_in_alice();
  struct Row {
    int status;
    std::string_view code;                     // "" for a body without one
    std::array<std::string_view, 6> expected;  // sign-up, e-mail code, access, change, set, invites
  };
  constexpr std::string_view kInput = "LYCEO_INVALID_INPUT", kResponse = "LYCEO_INVALID_RESPONSE",
                             kMany = "LYCEO_TOO_MANY_ATTEMPTS", kRate = "LYCEO_RATE_LIMITED",
                             kAgain = "LYCEO_TRY_AGAIN";
  auto all = [](std::string_view code) {
    return std::array<std::string_view, 6>{code, code, code, code, code, code};
  };
  const std::vector<Row> rows = {
      {400, "EMAIL_CODE_INVALID", all("LYCEO_EMAIL_CODE_INVALID")},
      {400, "INVALID_PASSWORD", {kInput, kInput, kInput, "LYCEO_WRONG_PASSWORD", kInput, kInput}},
      {400, "PASSWORD_TOO_SHORT", {kInput, kInput, kInput, "LYCEO_PASSWORD_REJECTED", kInput, kInput}},
      {400, "PASSWORD_TOO_LONG", {kInput, kInput, kInput, "LYCEO_PASSWORD_REJECTED", kInput, kInput}},
      {400, "CREDENTIAL_ACCOUNT_NOT_FOUND", {kInput, kInput, kInput, "LYCEO_NO_PASSWORD", kInput, kInput}},
      {400, "", all(kInput)},
      {401, "INVALID_PASSWORD", all("LYCEO_SIGNED_OUT")},
      {403, "BANNED_USER", all("LYCEO_ACCOUNT_DISABLED")},
      {403, "banned_user", all(kResponse)},
      {403, "NOT_ALLOWED", all("LYCEO_NOT_ALLOWED")},
      {403, "TOS_REQUIRED", all("LYCEO_TERMS_REQUIRED")},
      {403, "NOT_AUTHORISED", all("LYCEO_OAUTH_NOT_AUTHORISED")},
      {403, "INVITE_INVALID", all("LYCEO_INVITE_INVALID")},
      {403, "PENDING_REVIEW", all("LYCEO_PENDING_REVIEW")},
      {403, "INVITE_REQUIRED", all("LYCEO_INVITE_REQUIRED")},
      {403, "OTHER", all(kResponse)},
      {403, "", all(kResponse)},
      {409, "RETRY", all(kAgain)},
      {409, "NO_MODELS", all("LYCEO_NO_MODELS")},
      {409, "HAS_PASSWORD", all("LYCEO_HAS_PASSWORD")},
      {409, "USERNAME_TAKEN", all("LYCEO_USERNAME_TAKEN")},
      {409, "", all(kResponse)},
      {422, "EMAIL_CODE_INVALID", all(kInput)},
      {429, "SIGNUP_CLOSED", {"LYCEO_SIGNUP_CLOSED", kMany, kRate, kMany, kRate, kRate}},
      {429, "SIGNUP_FULL", {"LYCEO_SIGNUP_FULL", kMany, kRate, kMany, kRate, kRate}},
      {429, "TOO_SOON", {kMany, kMany, kAgain, kMany, kAgain, kAgain}},
      {429, "TOO_MANY_ATTEMPTS", all(kMany)},
      {429, "", {kMany, kMany, kRate, kMany, kRate, kRate}},
      {500, "EMAIL_UNAVAILABLE", all("LYCEO_SERVICE_UNAVAILABLE")},
      {502, "", all("LYCEO_SERVICE_UNAVAILABLE")},
      {503, "REVOCATION_PENDING", all(kAgain)},
      {503, "EMAIL_UNAVAILABLE", all("LYCEO_EMAIL_UNAVAILABLE")},
      {503, "", all("LYCEO_SERVICE_UNAVAILABLE")},
      {201, "", all(kResponse)},
      {204, "", all(kResponse)},
      {302, "", all(kResponse)},
      {404, "NOT_FOUND", all(kResponse)},
  };
  const std::array<std::string_view, 6> keys = {
      "POST /api/auth/lyceo/desktop/sign-up",        "POST /api/auth/lyceo/desktop/email-code",
      "POST /api/auth/lyceo/desktop/request-access", "POST /api/auth/change-password",
      "POST /api/auth/lyceo/desktop/set-password",   "GET /api/auth/lyceo/desktop/invites"};
  const json::object sign_up_input{{"inviteCode", ""},
                                   {"email", "t@uni.test"},
                                   {"emailCode", "246810"},
                                   {"password", "correct horse"},
                                   {"remember", false}};
  for (const Row& row : rows) {
    for (std::size_t op = 0; op < keys.size(); ++op) {
      SCOPED_TRACE(std::string(keys[op]) + " " + std::to_string(row.status) + " " + std::string(row.code));
      json::object item{{"status", row.status}};
      if (!row.code.empty())
        item["code"] = row.code;
      service_->set_scenario(json::serialize(json::object{{keys[op], item}}));
      ipctest::Answer answer;
      switch (op) {
        case 0:
          answer = call("lyceo_sign_up", json::object{{"input", sign_up_input}}, kSignIn);
          break;
        case 1:
          answer = call("lyceo_send_email_code", json::object{{"input", {{"email", "t@uni.test"}}}}, kSignIn);
          break;
        case 2:
          answer = call("lyceo_request_access", json::object{{"input", {{"email", "t@uni.test"}}}}, kSignIn);
          break;
        case 3:
          answer = change("correct horse", "battery staple");
          break;
        case 4:
          answer = set("battery staple");
          break;
        default:
          answer = invites();
      }
      EXPECT_EQ(answer, err(row.expected[op]));
    }
  }
  // A refused reply without any body reads as one without a code.
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/set-password":{"status":429,"noBody":true},)"
                         R"("/api/auth/change-password":{"status":429,"noBody":true}})");
  EXPECT_EQ(set("battery staple"), err(kRate));
  EXPECT_EQ(change("correct horse", "battery staple"), err(kMany));
  // None of it touched the session.
  const json::object s = status("main");
  EXPECT_EQ(s.at("phase"), "signedIn");
  EXPECT_EQ(s.at("hasPassword"), true);
  EXPECT_EQ(loop_end(0ms), -1);
}

// What a change of password checks, in order: the window, the manager, the lock, the session, then
// the two passwords by their length in characters. A refused check sends nothing.
TEST_F(Password, ChangeChecks) {
  EXPECT_EQ(change("", "x"), err("LYCEO_UNAVAILABLE"));
  install();
  EXPECT_EQ(change("", "x"), err("LYCEO_SIGNED_OUT"));
  ASSERT_EQ(sign_in("alice_01"), ok(nullptr));
  (void)app_->handle.create_window("settings", framework::WebviewUrl::app("/index.html"));
  EXPECT_EQ(change("correct horse", "battery staple", "settings"), err("LYCEO_UNAVAILABLE"));
  std::string eight_wide, seven_wide;
  for (int i = 0; i < 8; ++i)
    eight_wide += "ß";
  seven_wide = eight_wide.substr(2);
  struct Case {
    std::string current, next;
    std::string_view code;
  };
  for (const Case& c : std::vector<Case>{
           {"", "battery staple", "LYCEO_INVALID_INPUT"},
           {std::string(129, 'c'), "battery staple", "LYCEO_INVALID_INPUT"},
           {"", "x", "LYCEO_INVALID_INPUT"},
           {"correct horse", "1234567", "LYCEO_PASSWORD_REJECTED"},
           {"correct horse", seven_wide, "LYCEO_PASSWORD_REJECTED"},
           {"correct horse", std::string(129, 'n'), "LYCEO_PASSWORD_REJECTED"},
       }) {
    SCOPED_TRACE(c.current.substr(0, 10) + " / " + c.next.substr(0, 10));
    EXPECT_EQ(change(c.current, c.next), err(c.code));
  }
  EXPECT_TRUE(sent(kChangePasswordPath).empty());
  // Eight two-byte characters are long enough, and sent as typed; the sign-in window may ask too. The
  // service's refusal leaves the session as it was.
  service_->set_scenario(R"({"/api/auth/change-password":{"status":400,"code":"INVALID_PASSWORD"}})");
  EXPECT_EQ(change(" correct horse", eight_wide, kSignIn), err("LYCEO_WRONG_PASSWORD"));
  const auto requests = sent(kChangePasswordPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"currentPassword":" correct horse","newPassword":")" + eight_wide + R"("})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + session_token());
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(status().at("phase"), "signedIn");
  // A 2xx other than 200 is no success either.
  service_->set_scenario(R"({"/api/auth/change-password":{"status":204,"noBody":true}})");
  EXPECT_EQ(change("correct horse", "battery staple"), err("LYCEO_INVALID_RESPONSE"));
  EXPECT_EQ(status().at("phase"), "signedIn");
  EXPECT_EQ(loop_end(0ms), -1);
}

// A change of password while another session operation runs is busy and changes nothing; a first
// password at the same time is not held up by it.
TEST_F(Password, ChangeWhileAnotherOperationRunsIsBusy) {
  sign_in_alice();
  service_->set_scenario(
      R"({"/api/auth/change-password":{"status":400,"code":"INVALID_PASSWORD","delayMs":600},)"
      R"("/api/auth/lyceo/desktop/set-password":{"status":409,"code":"HAS_PASSWORD"}})");
  auto first = app_->invoke(
      "lyceo_change_password",
      json::object{{"input", {{"currentPassword", "wrong"}, {"newPassword", "battery staple"}}}}, "main");
  ASSERT_TRUE(fwtest::eventually([&] { return sent(kChangePasswordPath).size() == 1; }));
  EXPECT_EQ(change("correct horse", "battery staple"), err("LYCEO_BUSY"));
  EXPECT_EQ(sign_in("alice_01"), err("LYCEO_BUSY"));
  EXPECT_EQ(set("battery staple"), err("LYCEO_HAS_PASSWORD"));
  EXPECT_EQ(first.get(), err("LYCEO_WRONG_PASSWORD"));
  EXPECT_EQ(sent(kChangePasswordPath).size(), 1u);
  EXPECT_EQ(status().at("phase"), "signedIn");
}

// Without a usable new token in the reply there is nothing extra to sign out, and the session still
// ends; an extra sign-out that hangs is given up after its limit.
TEST_F(Password, TheExtraSignOutIsSkippedOrBounded) {
  struct Case {
    std::string_view scenario;
    std::size_t sign_outs;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"/api/auth/change-password":{"status":200,"setAuthToken":"absent"}})", 1},
           {R"({"/api/auth/change-password":{"status":200,"setAuthToken":"space"}})", 1},
           {R"({"/api/auth/change-password":{"status":200,"setAuthToken":{"values":["new-token"]}},)"
            R"("/api/auth/sign-out":{"stall":"head"}})",
            2},
       }) {
    SCOPED_TRACE(std::string(c.scenario));
    TearDown();
    SetUp();
    install([](lyceo::session::SessionOptions& o) { o.background_sign_out_limit = 300ms; });
    ASSERT_EQ(sign_in("alice_01"), ok(nullptr));
    const std::filesystem::path settings = settings_file();
    const auto before = last_seq();
    service_->set_scenario(c.scenario);
    const auto started = std::chrono::steady_clock::now();
    (void)app_->invoke(
        "lyceo_change_password",
        json::object{{"input", {{"currentPassword", "correct horse"}, {"newPassword", "x2345678"}}}}, "main");
    EXPECT_EQ(loop_end(10s), framework::kRestartExitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(
        fwtest::eventually([&] { return sent_since(kSignOutPath, before).size() == c.sign_outs; }, 2s));
    if (c.sign_outs == 2)
      EXPECT_EQ(sent_since(kSignOutPath, before)[0].header("authorization"), "Bearer new-token");
    EXPECT_EQ(saved_settings(settings).at("notice"), "passwordChanged");
  }
  service_->set_scenario("{}");
}

// A first password: only from a main window and signed in; the accepted one marks the session as
// having a password and announces it, the phase unchanged.
TEST_F(Password, SetPassword) {
  install();
  EXPECT_EQ(set("battery staple"), err("LYCEO_SIGNED_OUT"));
  ASSERT_EQ(sign_in("alice_01"), ok(nullptr));
  EXPECT_EQ(set("battery staple", kSignIn), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(set("1234567"), err("LYCEO_PASSWORD_REJECTED"));
  EXPECT_EQ(set(std::string(129, 'p')), err("LYCEO_PASSWORD_REJECTED"));
  EXPECT_TRUE(sent(kSetPasswordPath).empty());
  // The stand-in's alice has a password already.
  EXPECT_EQ(set("battery staple"), err("LYCEO_HAS_PASSWORD"));
  // An account without one (as the record says) gets it.
  lyceo::session::lock_state(*lyceo::session::globals())->has_password = false;
  ASSERT_EQ(status("main").at("hasPassword"), false);
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/set-password":{"status":200}})");
  const std::size_t before = announced().size();
  (void)app_->handle.create_window("main-2", framework::WebviewUrl::app("/index.html"));
  EXPECT_EQ(set(" ünïcødé ", "main-2"), ok(nullptr));
  const auto events = announced_at_least(before + 1);
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().at("hasPassword"), true);
  EXPECT_EQ(events.back().at("phase"), "signedIn");
  const auto requests = sent(kSetPasswordPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"password":" ünïcødé "})");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + session_token());
}

// The invitation graph as the service gives it, member by member, in its order.
TEST_F(Password, InvitationGraph) {
  install();
  EXPECT_EQ(invites(), err("LYCEO_SIGNED_OUT"));
  EXPECT_TRUE(sent(kInvitesPath).empty());
  ASSERT_EQ(sign_in("alice_01"), ok(nullptr));
  EXPECT_EQ(invites(kSignIn), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(
      invites(),
      ok(json::parse(
          R"({"invitedBy":null,"invited":[{"username":"bob_02","email":null,"joinedAt":"2026-11-01T10:00:00Z","disabled":false}]})")));
  const auto requests = sent(kInvitesPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + session_token());
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_FALSE(requests[0].header("content-type"));
  EXPECT_TRUE(requests[0].body.empty());

  struct Case {
    std::string_view item;
    std::string_view answer;  // the graph, or an error code
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"body":{"invited":[]}})", R"({"invitedBy":null,"invited":[]})"},
          {R"({"body":{"invitedBy":{"joinedAt":"t0","disabled":true},"invited":[{"joinedAt":"t1"},{"username":"u","email":"e@x.test","joinedAt":"t2","disabled":true},{"joinedAt":"t1"}]}})",
           R"({"invitedBy":{"username":null,"email":null,"joinedAt":"t0","disabled":true},"invited":[{"username":null,"email":null,"joinedAt":"t1","disabled":false},{"username":"u","email":"e@x.test","joinedAt":"t2","disabled":true},{"username":null,"email":null,"joinedAt":"t1","disabled":false}]})"},
          {R"({"body":{"invitedBy":null,"invited":[],"extra":1}})", R"({"invitedBy":null,"invited":[]})"},
          {R"({"body":{"invited":[{"username":"u"}]}})", "LYCEO_INVALID_RESPONSE"},
          {R"({"body":{"invitedBy":null}})", "LYCEO_INVALID_RESPONSE"},
          {R"({"body":{"invited":[{"joinedAt":"t","disabled":"no"}]}})", "LYCEO_INVALID_RESPONSE"},
          {R"({"rawBody":"{\"invited\":[]} []"})", "LYCEO_INVALID_RESPONSE"},
          {R"({"rawBody":"{\"invited\":[],\"invited\":[]}"})", "LYCEO_INVALID_RESPONSE"},
          {R"({"oversize":65537})", "LYCEO_INVALID_RESPONSE"},
          {R"({"status":401})", "LYCEO_SIGNED_OUT"},
          {R"({"status":429,"noBody":true})", "LYCEO_RATE_LIMITED"},
          {R"({"status":429,"code":"TOO_SOON"})", "LYCEO_TRY_AGAIN"},
          {R"({"status":204,"noBody":true})", "LYCEO_INVALID_RESPONSE"},
          {R"({"reset":true})", "LYCEO_NETWORK"},
      }) {
    SCOPED_TRACE(std::string(c.item));
    service_->set_scenario(std::string(R"({"GET /api/auth/lyceo/desktop/invites":)") + std::string(c.item) +
                           "}");
    const auto answer = invites();
    if (c.answer.starts_with("{"))
      EXPECT_EQ(answer, ok(json::parse(c.answer)));
    else
      EXPECT_EQ(answer, err(c.answer));
  }
  // Nothing of it touched the session, a refusal 401 included.
  EXPECT_EQ(status().at("phase"), "signedIn");
  (void)app_->handle.create_window("main-7", framework::WebviewUrl::app("/index.html"));
  service_->set_scenario("{}");
  EXPECT_TRUE(invites("main-7").ok);
}

// The accepted change ends the session (last in this suite: the stand-in keeps the new password): the session
// the service opened for the new password is signed out, then the old one, the remembered session is removed,
// the notice passwordChanged and the user name are kept for the next start, and the application restarts.
TEST_F(Password, AnAcceptedChangeEndsTheSession) {
  sign_in_alice();
  // The sign-in's own announcements reach the listener on the event thread, maybe after its answer:
  // they are counted before the change, not taken for the change's.
  (void)phases_since(0, "signedIn");
  const std::filesystem::path settings = settings_file();
  const std::string old_token = session_token();
  const auto before = last_seq();
  const std::size_t announced_before = announced().size();
  const int deletes_before = remembered_deletes_.load();
  auto answer = app_->invoke(
      "lyceo_change_password",
      json::object{{"input", {{"currentPassword", "correct horse"}, {"newPassword", "battery staple"}}}},
      "main");
  EXPECT_EQ(loop_end(10s), framework::kRestartExitCode);
  const auto changes = sent_since(kChangePasswordPath, before);
  ASSERT_EQ(changes.size(), 1u);
  const auto sign_outs = sent_since(kSignOutPath, before);
  ASSERT_EQ(sign_outs.size(), 2u);
  EXPECT_NE(sign_outs[0].header("authorization"), "Bearer " + old_token) << "the new session goes first";
  EXPECT_EQ(sign_outs[1].header("authorization"), "Bearer " + old_token);
  EXPECT_EQ(remembered_deletes_.load(), deletes_before + 1);
  const auto events = announced_at_least(announced_before + 1);
  ASSERT_GT(events.size(), announced_before);
  EXPECT_EQ(events[announced_before].at("phase"), "signingOut");
  EXPECT_EQ(json::value(saved_settings(settings)),
            json::parse(R"({"notice":"passwordChanged","username":"alice_01"})"));
  (void)answer;
  // The service took the new password.
  service_->set_scenario("{}");
  EXPECT_EQ(service_->requests(kChangePasswordPath).back().body,
            R"({"currentPassword":"correct horse","newPassword":"battery staple"})");
}

}  // namespace
