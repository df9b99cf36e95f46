// The model connection and the task confirmation through the real program and the headless driver,
// as far as this platform takes them: the workbench gets no desktop account (the verified hand-off is
// not taken here), so no account is expected and the manual recovery answers that the connection is
// unavailable; the signed-in student's pending operations are bound and then answered by the
// Lyceo-side watch, the student's own confirmed and another identity's rejected.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/digest.hpp"
#include "program_rig.hpp"

namespace {

using namespace apptest;

std::vector<json::object> task_posts(const fs::path& record) {
  std::vector<json::object> out;
  for (auto& line : record_lines(record))
    if (line.at("kind") == "request" && line.at("method") == "POST" &&
        std::string_view(line.at("path").as_string()).starts_with("/global/task-confirmation"))
      out.push_back(line);
  return out;
}

TEST(ModelRecoveryEndToEnd, TheWorkbenchGetsNoAccountAndTheStudentsOperationsAreAnswered) {
  SignInRig rig;
  const fs::path scenario = rig.dir.path / "local-service-scenario.json";
  std::ofstream(scenario) << "{}";
  rig.vars["LYCEO_STANDIN_SCENARIO"] = scenario.string();
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse").contains("ok"))
      << rig.errors();
  ASSERT_TRUE(windows_with(driver, "main").contains("main"));

  std::optional<json::object> listening;
  for (int i = 0; i < 500 && !listening; ++i) {
    std::this_thread::sleep_for(20ms);
    listening = record_of_kind(rig.record, "listening");
  }
  ASSERT_TRUE(listening) << "the local service started";
  const std::string url = "http://127.0.0.1:" + std::to_string(listening->at("port").to_number<int>());

  EXPECT_EQ(invoke(driver, "main", "get_desktop_account").at("ok"), json::value(nullptr));
  EXPECT_EQ(invoke(driver, "main", "recover_model_connection", {{"expectedUrl", url}}).at("err"),
            "MODEL_CONNECTION_UNAVAILABLE");

  // The operations the service holds back: one made with the student's task identity, one not.
  const auto start = record_of_kind(rig.record, "start");
  ASSERT_TRUE(start);
  const std::string identity = env_value(*start, "BREVARO_LYCEO_TASK_IDENTITY");
  ASSERT_FALSE(identity.empty());
  const std::string own = base::sha256_hex(R"(["lyceo",")" + identity + R"("])");
  json::array pending{
      json::object{{"id", "own"}, {"fingerprint", own}, {"operation", "open"}},
      json::object{
          {"id", "foreign"}, {"fingerprint", base::sha256_hex("[\"lyceo\",\"x\"]")}, {"operation", "open"}}};
  {
    std::ofstream out(rig.dir.path / "scenario.next");
    out << json::serialize(json::object{{"taskConfirmation", {{"startup", "s-e2e"}, {"pending", pending}}}});
  }
  fs::rename(rig.dir.path / "scenario.next", scenario);

  std::vector<json::object> posts;
  for (int i = 0; i < 500 && posts.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    posts.clear();
    for (auto& post : task_posts(rig.record))
      if (std::string_view(post.at("body").as_string()).find("s-e2e") != std::string_view::npos)
        posts.push_back(post);
  }
  ASSERT_GE(posts.size(), 3u) << rig.errors();
  EXPECT_EQ(posts[0].at("path"), "/global/task-confirmation/bind");
  const json::value bound = json::parse(posts[0].at("body").as_string());
  EXPECT_EQ(bound.at("epoch"), 1);
  EXPECT_EQ(posts[0].at("taskHeader"), "ok");
  std::map<std::string, json::object> answers;
  for (std::size_t i = 1; i < posts.size(); ++i) {
    json::object body = json::parse(posts[i].at("body").as_string()).as_object();
    answers[std::string(body.at("id").as_string())] = body;
  }
  ASSERT_TRUE(answers.contains("own") && answers.contains("foreign"));
  EXPECT_TRUE(answers["own"].contains("account"));
  EXPECT_FALSE(answers["own"].contains("error"));
  EXPECT_EQ(answers["foreign"].at("error"), "rejected");
  EXPECT_FALSE(answers["foreign"].contains("account"));
  EXPECT_EQ(answers["own"].at("revision"), bound.at("revision"));

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

}  // namespace
