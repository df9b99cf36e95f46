// The stand-in local service killed at each stage of its life in the real program: while it starts
// (before its ready marker, before it answers healthy), while the signed-in student's session is
// handed to it, while the recovery replaces it, and while the program quits (its checkpoint). Each time the
// program recovers (a new service) or reports (a start-up error or a recovery phase the pages see), and a
// quit always ends it, leaving no service behind. The recovery runs 20 times faster in the development build.

#include <signal.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace {

using namespace apptest;

std::vector<pid_t> started_services(const SignInRig& rig) {
  std::vector<pid_t> pids;
  for (const auto& line : record_lines(rig.record))
    if (line.at("kind") == "start")
      pids.push_back(static_cast<pid_t>(line.at("pid").to_number<std::int64_t>()));
  return pids;
}

// Whether the latest service reached `what`: "start", "listening", or a request to a path.
bool latest_reached(const SignInRig& rig, std::string_view what) {
  const auto lines = record_lines(rig.record);
  const auto pids = started_services(rig);
  if (pids.empty())
    return false;
  for (const auto& line : lines) {
    if (line.at("pid").to_number<std::int64_t>() != pids.back())
      continue;
    if (line.at("kind") == json::value(what))
      return true;
    if (line.at("kind") == "request" && line.at("path") == json::value(what))
      return true;
  }
  return false;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

enum class Moment {
  start_up,     // right after the sign-in, while the start-up brings the service up
  running,      // once the workbench shows and the service listens
  replacement,  // the running service dies; its replacement is killed as it starts
  quit,         // the user quits; the kill lands in the quit's own step
};

struct Stage {
  const char* name;
  Moment moment;
  const char* scenario;  // the stand-in's behaviour from the start
  const char* reached;   // what the latest service has reached when it is killed
};

// The requests the services received, "METHOD path" a line.
std::string requests_seen(const SignInRig& rig) {
  std::string out;
  for (const auto& line : record_lines(rig.record))
    if (line.at("kind") == "request")
      out +=
          std::string(line.at("method").as_string()) + " " + std::string(line.at("path").as_string()) + "\n";
  return out;
}

// The user quits and answers the quit's questions so as to end the program; a quit that was refused
// (the workbench is told the checkpoint was blocked) is asked again, as the user would once the
// service is back. Answers the exit code; `seen` collects the questions and refusals.
std::optional<int> quit_answering(Program& program, framework::DriverClient& driver,
                                  std::vector<std::string>& seen) {
  (void)driver.request(json::object{{"op", "quit"}});
  const auto end = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < end) {
    if (auto ended = program.wait(100ms))
      return ended;
    auto notice = driver.next_notice(std::nullopt, 100ms);
    if (!notice)
      continue;
    const auto kind = notice->at("notice").as_string();
    if (kind == "event" && notice->at("event") == "brevaro:task-checkpoint" &&
        notice->at("payload").at("phase") == "blocked") {
      seen.push_back(json::serialize(*notice));
      (void)driver.request(json::object{{"op", "quit"}});
    } else if (kind == "dialog") {
      seen.push_back(json::serialize(*notice));
      std::string answer;
      for (const auto& b : notice->at("options").at("buttons").as_array())
        if (b == "Quit Anyway" || b == "Quit")
          answer = std::string(b.as_string());
      if (answer.empty())
        answer = std::string(notice->at("options").at("buttons").as_array().front().as_string());
      (void)driver.request(
          json::object{{"op", "answer_dialog"}, {"dialog", notice->at("dialog")}, {"answer", answer}});
    }
  }
  return program.wait(0ms);
}

// What the pages can see of the fault: the start-up's error, or the recovery's phase.
std::string what_the_pages_see(framework::DriverClient& driver) {
  std::string seen;
  if (windows_of(driver).contains("lyceo-sign-in")) {
    auto startup = invoke(driver, "lyceo-sign-in", "get_startup_status");
    if (startup.contains("ok") && !startup.at("ok").at("error").is_null())
      seen += "start-up error: " + json::serialize(startup.at("ok").at("error"));
  }
  if (windows_of(driver).contains("main")) {
    auto recovery = invoke(driver, "main", "service_recovery_status");
    if (recovery.contains("ok") && recovery.at("ok").at("phase") != "idle")
      seen += "recovery: " + json::serialize(recovery.at("ok").at("phase"));
  }
  return seen;
}

class LocalServiceFault : public ::testing::TestWithParam<Stage> {};

TEST_P(LocalServiceFault, TheProgramRecoversOrReportsAndAlwaysQuits) {
  const Stage& stage = GetParam();
  SignInRig rig;
  rig.vars["LYCEO_DEV_SERVICE_RECOVERY_SPEED"] = "20";
  rig.use_service_scenario(stage.scenario);
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(answer_scripts(driver, {{"result", report_of("ready")}}).contains("ok"));
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"));
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  if (stage.moment != Moment::start_up) {
    ASSERT_TRUE(main_window_shows(driver)) << rig.errors();
    ASSERT_TRUE(wait_for([&] { return latest_reached(rig, "listening"); }, 30s)) << rig.errors();
  }
  if (stage.moment == Moment::replacement) {
    // The replacement will take its time to start, and is killed while it does.
    rig.set_service_scenario(R"({"startDelayMs": 4000})");
    ASSERT_EQ(::kill(started_services(rig).back(), SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return started_services(rig).size() >= 2; }, 30s)) << rig.errors();
  }
  if (stage.moment == Moment::quit)
    (void)driver.request(json::object{{"op", "quit"}});

  ASSERT_TRUE(wait_for([&] { return latest_reached(rig, stage.reached); }, 30s))
      << stage.name << ": the service never reached " << stage.reached << "\n"
      << requests_seen(rig) << rig.errors();
  const std::size_t before = started_services(rig).size();
  ASSERT_EQ(::kill(started_services(rig).back(), SIGKILL), 0);

  if (stage.moment != Moment::quit) {
    // The program lives on and either brings a new service up or says why it cannot.
    rig.set_service_scenario("{}");
    std::string seen;
    const bool handled = wait_for(
        [&] {
          if (started_services(rig).size() > before)
            return true;
          seen = what_the_pages_see(driver);
          return !seen.empty();
        },
        30s);
    EXPECT_TRUE(handled) << stage.name << ": neither recovered nor reported\n" << rig.errors();
    EXPECT_TRUE(program.running()) << stage.name << "\n" << rig.errors();
  }

  std::vector<std::string> asked;
  const auto ended = quit_answering(program, driver, asked);
  ASSERT_TRUE(ended.has_value()) << stage.name << ": the program did not quit\n"
                                 <<
      [&] {
        std::string text;
        for (const auto& a : asked)
          text += a + "\n";
        return text;
      }() << requests_seen(rig) << rig.errors();
  EXPECT_EQ(ended, std::optional<int>(0)) << stage.name << "\n" << rig.errors();
  // No service is left behind.
  for (const pid_t pid : started_services(rig))
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }, 5s))
        << stage.name << ": service " << pid << " lives on";
}

const Stage kStages[] = {
    {"BeforeTheReadyMarker", Moment::start_up, R"({"markerDelayMs": 4000})", "listening"},
    {"BeforeItAnswersHealthy", Moment::start_up, R"({"health": "hang"})", "/global/health"},
    {"WhileTheSessionIsHandedOver", Moment::start_up, R"({"taskConfirmation": {"bind": {"hang": true}}})",
     "/global/task-confirmation/bind"},
    {"WhileRunning", Moment::running, "{}", "listening"},
    {"WhileItsReplacementStarts", Moment::replacement, "{}", "start"},
    {"DuringTheQuitCheckpoint", Moment::quit, R"({"shutdown": {"prepare": {"hang": true}}})",
     "/global/shutdown"},
};

INSTANTIATE_TEST_SUITE_P(Stages, LocalServiceFault, ::testing::ValuesIn(kStages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
