// The student's account through the real program and the headless driver, with the stand-in account
// service: a registration with an e-mail code and the sign-in that follows it; the invitation graph;
// a change of password that ends the session, restarts the program and leaves it signed out with the
// reason shown and the user name kept, ready for the new password.

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "framework/app.hpp"
#include "program_rig.hpp"

namespace account_end_to_end {

using namespace apptest;

// A new student at an allowed domain asks for the e-mail code, registers with it and is signed in at
// once; the new account's terms are accepted and the main window opens.
TEST(AccountEndToEnd, ARegistrationWithAnEmailCodeSignsTheStudentIn) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  // Without the code the service refuses the registration.
  json::object input{{"inviteCode", ""},      {"email", " Nora.Field@UNI.test "},
                     {"emailCode", "246810"}, {"password", "long enough"},
                     {"remember", false},     {"name", "Nora"}};
  EXPECT_EQ(invoke(driver, "lyceo-sign-in", "lyceo_sign_up", {{"input", input}}).at("err"),
            "LYCEO_EMAIL_CODE_INVALID");
  const json::object mailed = invoke(driver, "lyceo-sign-in", "lyceo_send_email_code",
                                     {{"input", {{"email", "nora.field@uni.test"}}}});
  ASSERT_TRUE(mailed.contains("ok")) << json::serialize(mailed);
  const json::object registered = invoke(driver, "lyceo-sign-in", "lyceo_sign_up", {{"input", input}});
  ASSERT_TRUE(registered.contains("ok")) << json::serialize(registered) << rig.errors();
  EXPECT_EQ(
      registered.at("ok"),
      json::parse(
          R"({"email":"nora.field@uni.test","domainListed":true,"pendingReview":false,"signedIn":true})"));
  const auto sent = rig.account.requests("/api/auth/lyceo/desktop/sign-up");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[1].body,
      R"({"email":"nora.field@uni.test","emailCode":"246810","password":"long enough","rememberMe":false,"name":"Nora"})");
  ASSERT_EQ(rig.account.requests("/api/auth/sign-in/username").size(), 1u);

  // The new account has its terms to accept; then the session is installed.
  json::value status = status_of(driver, "lyceo-sign-in");
  ASSERT_EQ(status.at("phase"), "termsRequired");
  const json::object accepted =
      invoke(driver, "lyceo-sign-in", "lyceo_accept_terms", {{"version", status.at("termsVersion")}});
  ASSERT_TRUE(accepted.contains("ok")) << json::serialize(accepted);
  ASSERT_TRUE(windows_with(driver, "main").contains("main"));
  status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_EQ(status.at("username"), "nora_field");

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

// A signed-in student lists the invitations, then changes the password: the session ends, the program
// restarts by itself and comes up signed out with the notice passwordChanged and the user name kept;
// the new password signs the student in again.
TEST(AccountEndToEnd, AChangeOfPasswordEndsTheSessionAndRestarts) {
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();

  const json::object graph = invoke(*connected, "main", "lyceo_invites");
  ASSERT_TRUE(graph.contains("ok")) << json::serialize(graph);
  EXPECT_EQ(
      graph.at("ok"),
      json::parse(
          R"({"invitedBy":null,"invited":[{"username":"bob_02","email":null,"joinedAt":"2026-11-01T10:00:00Z","disabled":false}]})"));

  ASSERT_TRUE(ok_of(connected->request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  const auto signed_out_before = rig.account.requests("/api/auth/sign-out").size();
  // The program restarts before it answers; the driver connection ends with the old image.
  (void)connected->request(
      json::object{
          {"op", "invoke"},
          {"webview", "main"},
          {"cmd", "lyceo_change_password"},
          {"args", {{"input", {{"currentPassword", "correct horse"}, {"newPassword", "battery staple"}}}}}},
      3s);
  bool signing_out = false;
  for (int i = 0; i < 50 && !signing_out; ++i) {
    auto notice = connected->next_notice(std::string("event"), 100ms);
    if (!notice)
      break;
    if (notice->at("event") == "lyceo-session-changed" &&
        notice->at("payload").at("status").at("phase") == "signingOut")
      signing_out = true;
  }
  EXPECT_TRUE(signing_out) << "signingOut is announced before the restart";
  ASSERT_EQ(rig.account.requests("/api/auth/change-password").size(), 1u);
  // The session the service opened for the new password and the session itself were both ended.
  EXPECT_EQ(rig.account.requests("/api/auth/sign-out").size(), signed_out_before + 2);

  // The same process, executed again, opens the sign-in window signed out.
  auto again = driver_after_restart(rig);
  ASSERT_TRUE(again) << rig.errors();
  EXPECT_TRUE(program.running()) << "the program executed itself again";
  auto& driver = *again;
  json::value status = status_of(driver, "lyceo-sign-in");
  EXPECT_EQ(status.at("phase"), "signedOut");
  EXPECT_EQ(status.at("notice"), "passwordChanged");
  EXPECT_EQ(status.at("username"), "alice_01");

  EXPECT_EQ(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").at("err"),
            "LYCEO_INVALID_CREDENTIALS");
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "battery staple").contains("ok"));
  ASSERT_TRUE(windows_with(driver, "main").contains("main"));
  status = status_of(driver, "main");
  EXPECT_EQ(status.at("phase"), "signedIn");
  EXPECT_TRUE(status.at("notice").is_null());

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace account_end_to_end
