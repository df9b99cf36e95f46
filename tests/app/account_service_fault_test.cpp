// The stand-in account service slow, resetting its connections, or going down at each step of a
// sign-in and of a remembered session's restore, in the real program. A slow service only makes the
// student wait; a failed step answers a plain error at the gate (never with the password in it) and
// keeps the gate shut, and once the service answers again the next attempt gets in; a restore that
// meets a broken network keeps the student remembered and says why (a reply whose body is cut short
// is an invalid reply, and forgets the session). The program quits every time.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace {

using namespace apptest;

struct AccountFault {
  const char* name;
  const char* item;    // the stand-in's reply item at the step
  bool fails;          // the step fails (rather than only being slow)
  bool stays_down;     // the service does not come back
  bool head_received;  // the reply's head arrived whole, its body did not
};

constexpr AccountFault kFaults[] = {
    {"Slow", R"({"delayMs": 1500})", false, false, false},
    {"Reset", R"({"reset": true})", true, false, false},
    {"ResetMidReply", R"({"reset": "body"})", true, false, true},
    {"ClosedWithoutReply", R"({"close": true})", true, false, false},
    {"Down", R"({"down": true})", true, true, false},
};

constexpr std::string_view kSignInStep = "POST /api/auth/sign-in/username";

// The steps of a sign-in with a password, in the order the program takes them.
constexpr const char* kSignInSteps[] = {kSignInStep.data(), "POST /api/auth/lyceo/desktop/credential"};

struct SignInCase {
  const char* step;
  AccountFault fault;
};

std::vector<SignInCase> sign_in_cases() {
  std::vector<SignInCase> out;
  for (const char* step : kSignInSteps)
    for (const AccountFault& f : kFaults)
      out.push_back({step, f});
  return out;
}

std::string case_name(std::string_view step, std::string_view fault) {
  std::string name(fault);
  name += "At";
  for (char c : step.substr(step.rfind('/') + 1))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string scenario_at(std::string_view step, std::string_view item) {
  return "{\"" + std::string(step) + "\": " + std::string(item) + "}";
}

class SignInAccountFault : public ::testing::TestWithParam<SignInCase> {};

TEST_P(SignInAccountFault, ASignInWaitsOrFailsPlainlyAndTheProgramQuits) {
  const SignInCase& c = GetParam();
  SignInRig rig;
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;

  rig.account.set_scenario(scenario_at(c.step, c.fault.item));
  const json::object answer = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  // The sign-in's session token comes in the reply's head: a body cut short there loses nothing.
  const bool fails = c.fault.fails && !(c.fault.head_received && c.step == kSignInStep);
  if (!fails) {
    ASSERT_TRUE(answer.contains("ok")) << json::serialize(answer);
    EXPECT_TRUE(windows_with(driver, "main").contains("main")) << rig.errors();
  } else {
    ASSERT_TRUE(answer.contains("err")) << json::serialize(answer);
    ASSERT_TRUE(answer.at("err").is_string()) << json::serialize(answer);
    const std::string_view error = answer.at("err").as_string();
    EXPECT_EQ(error.find("correct horse"), std::string_view::npos) << error;
    EXPECT_NE(error, "LYCEO_INVALID_CREDENTIALS") << "a broken network is not a wrong password";
    EXPECT_EQ(status_of(driver, "lyceo-sign-in").at("phase"), "signedOut");
    EXPECT_FALSE(windows_of(driver).contains("main"));
    if (!c.fault.stays_down) {
      // The service answers again: the next attempt gets in.
      rig.account.set_scenario("{}");
      const json::object again = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
      ASSERT_TRUE(again.contains("ok")) << json::serialize(again) << "\n" << rig.errors();
      EXPECT_TRUE(windows_with(driver, "main").contains("main")) << rig.errors();
    }
  }
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(30s), std::optional<int>(0)) << rig.errors();
}

INSTANTIATE_TEST_SUITE_P(Steps, SignInAccountFault, ::testing::ValuesIn(sign_in_cases()),
                         [](const auto& info) { return case_name(info.param.step, info.param.fault.name); });

class RestoreAccountFault : public ::testing::TestWithParam<AccountFault> {};

// The remembered session's restore at the next start asks for a fresh credential with the remembered
// token: that is the step a fault meets.
TEST_P(RestoreAccountFault, ARestoreWaitsOrKeepsTheStudentRememberedAndTheProgramQuits) {
  const AccountFault& fault = GetParam();
  SignInRig rig;
  {
    Program first(rig.vars, rig.dir.path / "stderr.txt");
    ASSERT_TRUE(first.started());
    auto connected = rig.signed_in("alice_01", "correct horse", true);
    ASSERT_TRUE(connected) << connected.error();
    (void)connected->request(json::object{{"op", "quit"}});
    ASSERT_EQ(first.wait(30s), std::optional<int>(0)) << rig.errors();
  }

  rig.account.set_scenario(scenario_at("POST /api/auth/lyceo/desktop/credential", fault.item));
  Program second(rig.vars, rig.dir.path / "stderr2.txt");
  ASSERT_TRUE(second.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  if (!fault.fails) {
    ASSERT_TRUE(windows_with(driver, "main").contains("main")) << rig.errors();
    EXPECT_EQ(status_of(driver, "main").at("phase"), "signedIn");
  } else {
    // A cut reply body is an invalid reply, not a broken network: the restore forgets the session then.
    const bool kept = !fault.head_received;
    ASSERT_TRUE(windows_at_the_gate(driver).contains("lyceo-sign-in")) << rig.errors();
    json::value status;
    for (int i = 0; i < 1000; ++i) {
      status = status_of(driver, "lyceo-sign-in");
      if (status.at("phase") == "signedOut")
        break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status.at("phase"), "signedOut") << json::serialize(status);
    EXPECT_EQ(status.at("notice"), kept ? json::value("networkUnavailable") : json::value(nullptr))
        << json::serialize(status);
    EXPECT_EQ(status.at("remembered"), kept) << json::serialize(status);
    EXPECT_FALSE(windows_of(driver).contains("main"));
  }
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << rig.errors();
}

INSTANTIATE_TEST_SUITE_P(Faults, RestoreAccountFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
