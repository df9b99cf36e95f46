// Calls whose argument body is a raw byte payload: how each parameter kind binds it, what a JSON call
// gets where the payload is expected, and the same calls made by a page through the framework's IPC
// entry and through the headless driver.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "ipc/binding.hpp"
#include "shell/command_registry.hpp"
#include "support/ipc_app.hpp"

namespace {

using ipctest::Answer;
using ipctest::err;
using ipctest::ok;
namespace json = boost::json;
using ipc::Cmd;

const std::string kAccountBytes =
    "invalid args `account` for command `dictation_audio`: command dictation_audio expected a value for key "
    "account but the IPC call used a bytes payload";

ipc::CommandTable bodies() {
  ipc::CommandTable t;
  t.set_body<Cmd::dictation_audio>(
      [](ipc::AppHandle, ipc::Webview, std::string account,
         std::string id) -> runtime::Task<ipc::Fallible<dictation::DictationAudio>> {
        co_return dictation::DictationAudio{.data = account + "/" + id};
      });
  t.set_body<Cmd::computer_status>(
      [](ipc::AppHandle, ipc::Webview) -> runtime::Task<ipc::Fallible<computer::ComputerStatus>> {
        co_return computer::ComputerStatus{.supported = true};
      });
  t.set_body<Cmd::task_shutdown_cancel>(
      [](ipc::AppHandle, ipc::Webview, std::string id) -> ipc::Fallible<bool> { return id == "q"; });
  return t;
}

class Bytes : public ::testing::Test {
 protected:
  Bytes() {
    app.emplace(bodies(), testrig::Options{.env_mode = testrig::Env::exact,
                                           .env = {{"HOME", dir.path.string()},
                                                   {std::string(framework::kDriverSocketVariable), socket}}});
  }

  // A call from the main page through the framework's IPC entry.
  Answer call_bytes(std::string cmd, framework::InvokeBytes bytes) {
    ipctest::Pending p;
    app->handle.invoke(
        framework::InvokeMessage{std::move(cmd), json::object{{"account", "a"}, {"id", "i"}}, "main", "main",
                                 "http://app.localhost/index.html", std::move(bytes)},
        p.resolver);
    return p.get();
  }

  ipc::Call call_with(std::string cmd, ipc::Body body) {
    return ipc::Call{app->handle,
                     std::move(cmd),
                     std::move(body),
                     "main",
                     "main",
                     "",
                     {},
                     framework::InvokeResolver([](bool, framework::Json) {})};
  }

  fwtest::TempDir dir;
  std::string socket = (dir.path / "driver.sock").string();
  std::optional<ipctest::TestApp> app;
};

TEST_F(Bytes, EachKindBindsARawPayloadByItsRule) {
  // The payload parameter takes the whole body; a JSON call has none to give, whatever its members.
  auto raw = ipc::bind<ipc::Bytes>(call_with("dictation_audio", ipc::Bytes{{0, 1, 255}}), "audio_data");
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->data, (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_TRUE(ipc::bind<ipc::Bytes>(call_with("dictation_audio", ipc::Bytes{}), "audio_data"));
  for (json::value body : {json::value(json::object{{"audioData", json::array{1, 2}}}), json::value(nullptr),
                           json::value(json::array{})})
    EXPECT_EQ(
        ipc::bind<ipc::Bytes>(call_with("dictation_audio", body), "audio_data").error(),
        "invalid args `audioData` for command `dictation_audio`: command dictation_audio expected a bytes "
        "payload for key audioData but the IPC call used a JSON payload");

  struct Row {
    std::string cmd;
    ipc::Body body;
    Answer expected;
  };
  const std::vector<Row> rows = {
      // A decoded parameter refuses the payload, at the first one, before the body runs.
      {"dictation_audio", ipc::Bytes{{1, 2, 3}}, err(kAccountBytes)},
      {"dictation_audio", ipc::Bytes{}, err(kAccountBytes)},
      {"dictation_audio", json::object{{"account", "a"}, {"id", "r1"}},
       ok(json::object{{"mime", "audio/wav"}, {"data", "a/r1"}})},
      // Nothing decoded: the payload is never looked at.
      {"computer_status", ipc::Bytes{{7}},
       ok(json::parse(wire::to_json(computer::ComputerStatus{.supported = true})))},
      {"task_shutdown_cancel", ipc::Bytes{{'q'}},
       err("invalid args `id` for command `task_shutdown_cancel`: command task_shutdown_cancel expected a "
           "value "
           "for key id but the IPC call used a bytes payload")},
  };
  for (const auto& r : rows) {
    ipctest::Pending p;
    auto call = call_with(r.cmd, r.body);
    call.resolver = p.resolver;
    EXPECT_TRUE(app->dispatcher().dispatch(std::move(call)));
    EXPECT_EQ(p.get(), r.expected) << r.cmd;
  }
}

TEST_F(Bytes, APagesPayloadReachesTheBindingThroughTheFrameworkEntry) {
  // The payload replaces the argument object: members sent beside it are not seen.
  EXPECT_EQ(call_bytes("dictation_audio", {1, 2}), err(kAccountBytes));
  EXPECT_EQ(call_bytes("computer_status", {}).ok, true);
  // A JSON call of the same command still binds its members.
  EXPECT_EQ(app->call("dictation_audio", json::object{{"account", "x"}, {"id", "y"}}),
            ok(json::object{{"mime", "audio/wav"}, {"data", "x/y"}}));
  // The access check and the not-found answer are the framework's, as for a JSON call.
  EXPECT_EQ(call_bytes("no_such_command", {1}), err("Command no_such_command not found"));
}

TEST_F(Bytes, TheDriverSendsAPayloadAsBase64) {
  auto client = framework::DriverClient::connect(socket);
  ASSERT_TRUE(client) << client.error();
  auto reply = [&](json::object request) {
    request["op"] = "invoke";
    request["webview"] = "main";
    auto r = client->request(std::move(request));
    EXPECT_TRUE(r) << r.error();
    if (!r)
      return json::object{};
    r->erase("id");
    return *r;
  };
  const std::string payload = framework::driver_bytes_text({1, 2, 3});
  EXPECT_EQ(payload, "AQID");
  EXPECT_EQ(reply({{"cmd", "dictation_audio"}, {"bytes", payload}}), (json::object{{"err", kAccountBytes}}));
  EXPECT_EQ(reply({{"cmd", "dictation_audio"}, {"bytes", ""}}), (json::object{{"err", kAccountBytes}}));
  EXPECT_TRUE(reply({{"cmd", "computer_status"}, {"bytes", "AA=="}}).contains("ok"));
  EXPECT_EQ(reply({{"cmd", "dictation_audio"}, {"args", {{"account", "a"}, {"id", "b"}}}}),
            (json::object{{"ok", {{"mime", "audio/wav"}, {"data", "a/b"}}}}));
  // Malformed requests are the driver's own errors; no call is made.
  EXPECT_EQ(reply({{"cmd", "computer_status"}, {"bytes", "AQID"}, {"args", json::object{}}}),
            (json::object{{"err", "invoke takes \"args\" or \"bytes\", not both"}}));
  EXPECT_EQ(reply({{"cmd", "computer_status"}, {"bytes", json::array{1, 2}}}),
            (json::object{{"err", "invalid \"bytes\": expected a string"}}));
  EXPECT_EQ(
      reply({{"cmd", "computer_status"}, {"bytes", "AQI"}}),
      (json::object{{"err", "invalid \"bytes\": base64 text must be a multiple of 4 characters long"}}));
}

TEST(DriverBytes, Base64FormIsStrict) {
  using framework::driver_bytes_from_text;
  using framework::driver_bytes_text;
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> pairs = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xff, 0xfe, 0xfd, 0x00}, "//79AA=="},
  };
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(driver_bytes_text(bytes), text);
    auto back = driver_bytes_from_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes) << text;
  }
  for (std::string_view bad :
       {"Zg=", "Z===", "Zg=A", "=Zg=", "Zm9v====", "Zh==", "Zm9=", "Zm 9", "Zm9-", "Zm9v\n", "Zg==Zm9v"})
    EXPECT_FALSE(driver_bytes_from_text(bad)) << bad;
}

TEST(NotYetInstalled, NewlyDeclaredCommandsAnswerThatTheyAreNotAvailable) {
  ipctest::TestApp a{ipc::CommandTable{}};
  for (std::string_view cmd : {"recover_model_connection", "computer_history_clear", "dictation_records",
                               "computer_live", "computer_snapshot"})
    EXPECT_EQ(a.call(cmd, json::object{}), err("This command is not available yet")) << cmd;
}

}  // namespace
