// The registration commands of the sign-in page (the e-mail code, the registration with its follow-up
// sign-in, the access request) against the stand-in account service: what is checked before anything
// is sent, the bodies as sent, the mapping of every refusal, and what the session becomes.

#include <string>
#include <thread>

#include "account_rig.hpp"
#include "logging/logging.hpp"

namespace {

using namespace accounttest;

json::object sign_up_input(std::string_view email, std::string_view invite = "",
                           std::string_view code = "246810", std::string_view password = "correct horse") {
  return {{"inviteCode", invite},
          {"email", email},
          {"emailCode", code},
          {"password", password},
          {"remember", false}};
}

class Registration : public SessionCommands {
 protected:
  ipctest::Answer email_code(json::object input, std::string_view webview = kSignIn) {
    return call("lyceo_send_email_code", json::object{{"input", std::move(input)}}, webview);
  }
  ipctest::Answer sign_up(json::object input, std::string_view webview = kSignIn) {
    return call("lyceo_sign_up", json::object{{"input", std::move(input)}}, webview);
  }
  ipctest::Answer request_access(json::object input, std::string_view webview = kSignIn) {
    return call("lyceo_request_access", json::object{{"input", std::move(input)}}, webview);
  }
  // A fresh address at the stand-in's allowed domain, so the stand-in knows no account for it yet.
  std::string fresh_address(std::string_view local) {
    return std::string(local) + std::to_string(++fresh_) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000) + "@uni.test";
  }
  int fresh_ = 0;
};

// The address is trimmed and lower-cased, a usable invitation normalised, a half-typed one left out;
// the e-mail code body always names "inviteCode" and carries no token.
TEST_F(Registration, EmailCodeBodies) {
  install();
  // The stand-in knows none of these invitations; only what is sent matters here.
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/email-code":{"status":200}})");
  struct Case {
    json::object input;
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"email", "  New.Student@UNI.test \t"}},
            R"({"email":"new.student@uni.test","inviteCode":null})"},
           {{{"email", "a@uni.test"}, {"inviteCode", nullptr}},
            R"({"email":"a@uni.test","inviteCode":null})"},
           {{{"email", "a@uni.test"}, {"inviteCode", " abcd-efgh "}},
            R"({"email":"a@uni.test","inviteCode":"ABCDEFGH"})"},
           {{{"email", "a@uni.test"}, {"inviteCode", "ab-cd-ef"}},
            R"({"email":"a@uni.test","inviteCode":null})"},
           {{{"email", "a@uni.test"}, {"inviteCode", "ABCDEFG"}},
            R"({"email":"a@uni.test","inviteCode":null})"},
           {{{"email", "a@uni.test"}, {"inviteCode", "ABCDE1"}},
            R"({"email":"a@uni.test","inviteCode":null})"},
           {{{"email", "a@uni.test"}, {"inviteCode", ""}}, R"({"email":"a@uni.test","inviteCode":null})"},
       }) {
    SCOPED_TRACE(json::serialize(c.input));
    const auto before = last_seq();
    EXPECT_EQ(email_code(c.input), ok(nullptr));
    const auto requests = sent_since(kEmailCodePath, before);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_FALSE(requests[0].header("authorization"));
  }
}

// Addresses the rule refuses are never sent, by any of the three commands.
TEST_F(Registration, BadAddressesAreRefusedBeforeSending) {
  install();
  const std::string long_address = std::string(312, 'a') + "@uni.test";  // 321 bytes
  for (std::string_view address :
       std::initializer_list<std::string_view>{"@uni.test", "a@b@uni.test", "a@unitest", "a b@uni.test",
                                               "a\tb@uni.test", long_address, "", "   "}) {
    SCOPED_TRACE(std::string(address));
    EXPECT_EQ(email_code({{"email", address}}), err("LYCEO_INVALID_INPUT"));
    EXPECT_EQ(request_access({{"email", address}}), err("LYCEO_INVALID_INPUT"));
    EXPECT_EQ(sign_up(sign_up_input(address)), err("LYCEO_INVALID_INPUT"));
  }
  EXPECT_TRUE(sent(kEmailCodePath).empty());
  EXPECT_TRUE(sent(kRequestAccessPath).empty());
  EXPECT_TRUE(sent(kSignUpPath).empty());
  // A part after the "@" that begins or ends with "." is the service's to judge.
  EXPECT_EQ(email_code({{"email", "a@.uni.test"}}), err("LYCEO_INVITE_REQUIRED"));
  EXPECT_EQ(email_code({{"email", "a@uni.test."}}), err("LYCEO_INVITE_REQUIRED"));
  EXPECT_EQ(sent(kEmailCodePath).size(), 2u);
}

// The registration's checks run in the order invitation, address, e-mail code, password: the first
// failing one decides, and nothing is sent.
TEST_F(Registration, RegistrationChecksInOrder) {
  install();
  std::string wide_7, wide_129;
  for (int i = 0; i < 7; ++i)
    wide_7 += "é";
  wide_129 = std::string(129, 'p');
  struct Case {
    json::object input;
    std::string_view code;
  };
  for (const Case& c : std::initializer_list<Case>{
           {sign_up_input("bad", "ab-cd-ef", "x", "short"), "LYCEO_INVITE_INVALID"},
           {sign_up_input("a@uni.test", "ABCDEFG"), "LYCEO_INVITE_INVALID"},
           {sign_up_input("a@uni.test", "ABCDEI"), "LYCEO_INVITE_INVALID"},
           {sign_up_input("a@uni.test", "ABCDEO"), "LYCEO_INVITE_INVALID"},
           {sign_up_input("a@uni.test", "ABCDE0"), "LYCEO_INVITE_INVALID"},
           {sign_up_input("a@uni.test", "ABCDE1"), "LYCEO_INVITE_INVALID"},
           {sign_up_input("bad", "", "x", "short"), "LYCEO_INVALID_INPUT"},
           {sign_up_input("a@uni.test", "  ", "12345", "short"), "LYCEO_EMAIL_CODE_INVALID"},
           {sign_up_input("a@uni.test", "", "1234567"), "LYCEO_EMAIL_CODE_INVALID"},
           {sign_up_input("a@uni.test", "", "12345a"), "LYCEO_EMAIL_CODE_INVALID"},
           {sign_up_input("a@uni.test", "", "246810", "1234567"), "LYCEO_PASSWORD_REJECTED"},
           {sign_up_input("a@uni.test", "", "246810", wide_7), "LYCEO_PASSWORD_REJECTED"},
           {sign_up_input("a@uni.test", "", "246810", wide_129), "LYCEO_PASSWORD_REJECTED"},
       }) {
    SCOPED_TRACE(json::serialize(c.input));
    EXPECT_EQ(sign_up(c.input), err(c.code));
  }
  EXPECT_TRUE(sent(kSignUpPath).empty());
}

// The window gate comes first; the checks of what was typed come before the session manager.
TEST_F(Registration, GateAndManager) {
  EXPECT_EQ(email_code({{"email", "bad"}}), err("LYCEO_INVALID_INPUT"));
  EXPECT_EQ(email_code({{"email", "a@uni.test"}}), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(request_access({{"email", "a@uni.test"}}), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(sign_up(sign_up_input("a@uni.test")), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(sign_up(sign_up_input("a@uni.test", "", "1")), err("LYCEO_EMAIL_CODE_INVALID"));
  install();
  (void)app_->handle.create_window("settings", framework::WebviewUrl::app("/index.html"));
  for (std::string_view webview : {"main", "settings"}) {
    SCOPED_TRACE(std::string(webview));
    EXPECT_EQ(email_code({{"email", "bad"}}, webview), err("LYCEO_UNAVAILABLE"));
    EXPECT_EQ(request_access({{"email", "a@uni.test"}}, webview), err("LYCEO_UNAVAILABLE"));
    EXPECT_EQ(sign_up(sign_up_input("a@uni.test"), webview), err("LYCEO_UNAVAILABLE"));
  }
  EXPECT_TRUE(sent(kEmailCodePath).empty());
  EXPECT_TRUE(sent(kRequestAccessPath).empty());
  EXPECT_TRUE(sent(kSignUpPath).empty());
}

// The registration and access request bodies: normalised values, form texts trimmed and left out when
// blank, the password as typed, a fixed key order.
TEST_F(Registration, RegistrationAndAccessBodies) {
  install();
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/sign-up":{"status":422}})");
  json::object full = sign_up_input(" A@UNI.test ", "abcd-efgh", " 135790 ", "  pass word ");
  full["remember"] = true;
  full["name"] = " Ada ";
  full["affiliation"] = "Uni";
  full["field"] = "Maths";
  full["source"] = "friend";
  EXPECT_EQ(sign_up(full), err("LYCEO_INVALID_INPUT"));
  json::object bare = sign_up_input("b@uni.test", " ");
  bare["name"] = "  ";
  bare["affiliation"] = nullptr;
  bare["field"] = "\u3000";
  EXPECT_EQ(sign_up(bare), err("LYCEO_INVALID_INPUT"));
  auto requests = sent(kSignUpPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"inviteCode":"ABCDEFGH","email":"a@uni.test","emailCode":"135790","password":"  pass word ",)"
            R"("rememberMe":true,"name":"Ada","affiliation":"Uni","field":"Maths","source":"friend"})");
  EXPECT_EQ(requests[1].body,
            R"({"email":"b@uni.test","emailCode":"246810","password":"correct horse","rememberMe":false})");

  EXPECT_EQ(request_access({{"email", "C@Uni.Test"}, {"name", " "}, {"source", " web "}}), ok(nullptr));
  EXPECT_EQ(request_access({{"email", "d@uni.test"}}), ok(nullptr));
  requests = sent(kRequestAccessPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"email":"c@uni.test","source":"web"})");
  EXPECT_EQ(requests[1].body, R"({"email":"d@uni.test"})");
  EXPECT_FALSE(requests[0].header("authorization"));
}

// A registration at an allowed domain: the code is mailed, the account registered, and the sign-in
// that follows goes through (the new account then has terms to accept).
TEST_F(Registration, AnAllowedDomainRegistersAndSignsIn) {
  install();
  const std::string address = fresh_address("Nina");
  EXPECT_EQ(email_code({{"email", address}}), ok(nullptr));
  json::object input = sign_up_input(address);
  input["remember"] = true;
  const auto answer = sign_up(input);
  ASSERT_TRUE(answer.ok) << answer;
  std::string lowered = address;
  for (char& ch : lowered)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(json::value(answer.value),
            json::parse(R"({"email":")" + lowered +
                        R"(","domainListed":true,"pendingReview":false,"signedIn":true})"));
  // The follow-up sign-in used the address of the reply, the password as typed and the choice to be
  // remembered.
  const auto signs = sent(kSignInPath);
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].body,
            R"({"username":")" + lowered + R"(","password":"correct horse","rememberMe":true})");
  const json::object s = status();
  EXPECT_EQ(s.at("phase"), "termsRequired");
  EXPECT_EQ(announced_at_least(2).front().at("phase"), "signingIn");
}

// An invited registration waits for a review: no sign-in. A reply that says an invited account needs
// none is not believed.
TEST_F(Registration, AnInvitedRegistrationWaitsForReview) {
  install();
  const std::string address = "guest" + std::to_string(last_seq()) + "@other.test";
  // A domain the service does not list needs a usable invitation; a half-typed one is not sent.
  EXPECT_EQ(email_code({{"email", address}}), err("LYCEO_INVITE_REQUIRED"));
  EXPECT_EQ(email_code({{"email", address}, {"inviteCode", "abcd-234"}}), err("LYCEO_INVITE_REQUIRED"));
  EXPECT_EQ(email_code({{"email", address}, {"inviteCode", "wxyz-2345"}}), err("LYCEO_INVITE_INVALID"));
  EXPECT_EQ(email_code({{"email", address}, {"inviteCode", "abcd-2345"}}), ok(nullptr));
  const json::value pending = json::parse(R"({"email":")" + address +
                                          R"(","domainListed":false,"pendingReview":true,"signedIn":false})");
  EXPECT_EQ(sign_up(sign_up_input(address, "abcd-2345")), ok(pending));
  EXPECT_EQ(body_of(sent(kSignUpPath).back()).at("inviteCode"), "ABCD2345");

  service_->set_scenario(
      R"({"/api/auth/lyceo/desktop/sign-up":{"body":{"email":"g@other.test","pendingReview":false,"domainListed":true}}})");
  EXPECT_EQ(sign_up(sign_up_input("g@other.test", "ABCD-2345")), err("LYCEO_INVALID_RESPONSE"));
  // Without an invitation either answer is believed.
  service_->set_scenario(
      R"({"/api/auth/lyceo/desktop/sign-up":{"body":{"email":"g@other.test","pendingReview":true,"domainListed":false}}})");
  EXPECT_EQ(sign_up(sign_up_input("g@other.test")),
            ok(json::parse(
                R"({"email":"g@other.test","domainListed":false,"pendingReview":true,"signedIn":false})")));
  EXPECT_TRUE(sent(kSignInPath).empty());
  EXPECT_EQ(status().at("phase"), "signedOut");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(announced().empty());
}

// A follow-up sign-in that fails leaves the registration answered with signedIn false, and says why
// in the log.
TEST_F(Registration, AFailedFollowUpSignInOnlyLogs) {
  install();
  logging::ScopedCapture capture("warn");
  service_->set_scenario(
      R"({"/api/auth/lyceo/desktop/sign-up":{"body":{"email":"h@uni.test","pendingReview":false,"domainListed":true}},)"
      R"("/api/auth/sign-in/username":{"status":503,"code":"EMAIL_UNAVAILABLE"}})");
  EXPECT_EQ(sign_up(sign_up_input("h@uni.test")),
            ok(json::parse(
                R"({"email":"h@uni.test","domainListed":true,"pendingReview":false,"signedIn":false})")));
  EXPECT_EQ(status().at("phase"), "signedOut");
  // The warnings of this test, by the error they name.
  auto warned = [&](std::string_view code) {
    int n = 0;
    for (const auto& e : capture.events())
      if (e.message == "Lyceo could not sign in the account it just registered")
        for (const auto& [name, value] : e.fields)
          n += name == "error" && value.find(code) != std::string::npos;
    return n;
  };
  EXPECT_EQ(warned("LYCEO_EMAIL_UNAVAILABLE"), 1);

  // Another session operation holds the lock: the sign-in is busy, the registration still stands.
  auto* g = lyceo::session::globals();
  auto held = g->operation_lock.try_lock();
  ASSERT_TRUE(held);
  service_->set_scenario(
      R"({"/api/auth/lyceo/desktop/sign-up":{"body":{"email":"h@uni.test","pendingReview":false,"domainListed":true}}})");
  EXPECT_EQ(sign_up(sign_up_input("h@uni.test")),
            ok(json::parse(
                R"({"email":"h@uni.test","domainListed":true,"pendingReview":false,"signedIn":false})")));
  EXPECT_EQ(warned("LYCEO_BUSY"), 1);
  EXPECT_TRUE(sent(kSignInPath).size() == 1) << "a busy sign-in sends nothing";
}

// What a successful registration reply must be, and how a broken one reads.
TEST_F(Registration, RegistrationReplies) {
  install();
  struct Case {
    std::string_view item, code;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"body":{"email":"x@uni.test","pendingReview":true}})", "LYCEO_INVALID_RESPONSE"},
          {R"({"body":{"email":"x@uni.test","pendingReview":true,"domainListed":"no"}})",
           "LYCEO_INVALID_RESPONSE"},
          {R"({"rawBody":"{\"email\":\"x@uni.test\",\"pendingReview\":true,\"domainListed\":false,\"email\":\"y@uni.test\"}"})",
           "LYCEO_INVALID_RESPONSE"},
          {R"({"rawBody":"{\"email\":\"x@uni.test\",\"pendingReview\":true,\"domainListed\":false} x"})",
           "LYCEO_INVALID_RESPONSE"},
          {R"({"rawBody":"not json"})", "LYCEO_INVALID_RESPONSE"},
          {R"({"oversize":65537})", "LYCEO_INVALID_RESPONSE"},
          {R"({"body":{"email":"x@uni.test","pendingReview":true,"domainListed":false},"declaredLength":70000})",
           "LYCEO_INVALID_RESPONSE"},
          {R"({"reset":true})", "LYCEO_NETWORK"},
          {R"({"body":{"email":"x@uni.test","pendingReview":true,"domainListed":false},"reset":"body"})",
           "LYCEO_INVALID_RESPONSE"},
      }) {
    SCOPED_TRACE(std::string(c.item));
    service_->set_scenario(std::string(R"({"/api/auth/lyceo/desktop/sign-up":)") + std::string(c.item) + "}");
    EXPECT_EQ(sign_up(sign_up_input("x@uni.test")), err(c.code));
  }
  // Surrounding white space and unknown members are fine.
  service_->set_scenario(
      R"({"/api/auth/lyceo/desktop/sign-up":{"rawBody":" {\"pendingReview\":true,\"x\":[1],\"email\":\"x@uni.test\",\"domainListed\":false}\n"}})");
  EXPECT_EQ(sign_up(sign_up_input("x@uni.test")),
            ok(json::parse(
                R"({"email":"x@uni.test","domainListed":false,"pendingReview":true,"signedIn":false})")));
  EXPECT_TRUE(sent(kSignInPath).empty());
}

// A body that stalls times out as a network failure (the client's limit, shortened here).
TEST_F(Registration, AStalledReplyIsANetworkFailure) {
  install([](lyceo::session::SessionOptions& o) { o.account_transport->total_timeout = 800ms; });
  service_->set_scenario(
      R"({"/api/auth/lyceo/desktop/sign-up":{"body":{"email":"x@uni.test","pendingReview":true,"domainListed":false},"stall":"body"}})");
  EXPECT_EQ(sign_up(sign_up_input("x@uni.test")), err("LYCEO_NETWORK"));
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/email-code":{"stall":"head"}})");
  EXPECT_EQ(email_code({{"email", "x@uni.test"}}), err("LYCEO_NETWORK"));
}

}  // namespace
