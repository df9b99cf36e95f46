// The dictation commands: the reading of the preferences argument, the requests the bridges carry,
// the fixed answer of this build after the main-window guard, and the prepare loop against a
// stand-in service.

#include <mutex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "runtime/time_source.hpp"
#include "voice/dictation_commands.hpp"
#include "voice_rig.hpp"
#include "wire/json.hpp"

namespace {

using namespace voicetest;
using namespace std::chrono_literals;
using dictation::DictationPreferences;

std::string read_prefs(std::string_view text) {
  auto value = wire::parse_arguments(text);
  if (!value)
    return "parse: " + value.error().message;
  auto prefs = wire::from_value<DictationPreferences>(*value);
  return prefs ? "ok " + wire::to_json(*prefs) : prefs.error().message;
}

TEST(Dictation, ThePreferencesArgumentIsReadStrictlyInSortedKeyOrder) {
  const std::string base_ok =
      R"(ok {"hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true})";
  const std::string fields =
      "expected one of `hold`, `toggle`, `processing`, `locale`, `dictionary`, `saveRecent`";
  struct Row {
    std::string text, answer;
  };
  const std::vector<Row> rows = {
      {R"({"hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true})",
       base_ok},
      {R"({"saveRecent":true,"dictionary":[],"locale":"en","processing":"onDevice","toggle":"commandShiftD","hold":"none"})",
       base_ok},
      {R"({"hold":"optionSpace","hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true})",
       base_ok},
      {R"({"hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[]})",
       "missing field `saveRecent`"},
      {R"({"toggle":"commandShiftD","processing":"onDevice","dictionary":[],"saveRecent":true})",
       "missing field `hold`"},
      {R"({"hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true,"fresh":1})",
       "unknown field `fresh`, " + fields},
      {R"({"hold":"none","toggle":"commandShiftD","processing":"onDevice","locale":"en","dictionary":[],"save_recent":true})",
       "unknown field `save_recent`, " + fields},
      // Two faults: the first in sorted key order is the one reported.
      {R"({"hold":"none","toggle":"none","processing":"onDevice","locale":"en","dictionary":5,"saveRecent":true,"zoom":1})",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"hold":"none","toggle":5,"processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true,"fresh":1})",
       "unknown field `fresh`, " + fields},
      {R"({"hold":"none","toggle":"none","processing":"OnDevice","locale":"en","dictionary":[],"saveRecent":true})",
       "unknown variant `OnDevice`, expected `onDevice` or `macosService`"},
      {R"({"hold":"none","toggle":"none","processing":"ondevice","locale":"en","dictionary":[],"saveRecent":true})",
       "unknown variant `ondevice`, expected `onDevice` or `macosService`"},
      {R"({"hold":"none","toggle":"none","processing":{"macosService":null},"locale":"en","dictionary":[],"saveRecent":true})",
       R"(ok {"hold":"none","toggle":"none","processing":"macosService","locale":"en","dictionary":[],"saveRecent":true})"},
      {R"({"hold":"none","toggle":"none","processing":"onDevice","locale":"en","dictionary":["a",1],"saveRecent":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"hold":"none","toggle":"none","processing":"onDevice","locale":null,"dictionary":[],"saveRecent":true})",
       "invalid type: null, expected a string"},
      {R"({"hold":"Fn","toggle":"none","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":true})",
       "unknown variant `Fn`, expected one of `none`, `controlOptionSpace`, `commandShiftD`, `optionSpace`"},
      {R"(["optionSpace","none","macosService","fr",["x"],false])",
       R"(ok {"hold":"optionSpace","toggle":"none","processing":"macosService","locale":"fr","dictionary":["x"],"saveRecent":false})"},
      {R"(["optionSpace","none","macosService","fr",["x"]])",
       "invalid length 5, expected struct DictationPreferences with 6 elements"},
      {R"(["optionSpace","none","macosService","fr",["x"],false,1])",
       "invalid length 7, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct DictationPreferences"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_prefs(row.text), row.answer);
  }
}

// A dictation service as a platform with one would have: records each request and answers from its
// script of flags.
struct Service : dictation::DictationService {
  std::expected<boost::json::value, std::string> request(const boost::json::object& r) override {
    std::lock_guard lock(m);
    seen.push_back(boost::json::serialize(r));
    return value;
  }
  std::expected<bool, std::string> command(const boost::json::object& r) override {
    std::lock_guard lock(m);
    seen.push_back(boost::json::serialize(r));
    if (flags.empty())
      return std::unexpected(std::string("no more answers"));
    bool f = flags.front();
    flags.erase(flags.begin());
    return f;
  }
  std::mutex m;
  std::vector<std::string> seen;
  std::vector<bool> flags;
  std::expected<boost::json::value, std::string> value = std::unexpected(std::string("none"));
};

template <class T>
std::string answer_of(const std::expected<std::expected<T, std::string>, runtime::JoinError>& r) {
  if (!r)
    return "join error";
  if (!*r)
    return "error: " + r->error();
  if constexpr (std::is_void_v<T>)
    return "null";
  else
    return wire::to_json(**r);
}

TEST(Dictation, EveryCommandPassesTheGuardAndThenAnswersThePlatformSentence) {
  Rig rig;
  ASSERT_TRUE(rig.app.handle.create_window("other", framework::WebviewUrl::app("index.html")));
  const std::string refused = "error: Computer access is available only from the main Brevaro app";
  const std::string here = "error: Desktop dictation currently requires macOS";
  for (const auto& [label, expected] : {std::pair{"main", here}, std::pair{"other", refused}}) {
    SCOPED_TRACE(label);
    framework::Webview w(rig.app.handle, label);
    auto& app = rig.app.handle;
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::status(app, w, "a"))), expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::prepare(app, w, "a", "t"))), expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::start(app, w, "a", "t"))), expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::activate(app, w, std::nullopt))), expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::update(app, w, "a", "3", {}))), expected);
    for (const char* action : {"permissions", "stop", "cancel", "dismiss"})
      EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::flag_command(app, w, action, "a", "t"))),
                expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::records(app, w, "a"))), expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::audio(app, w, "a", "r1"))), expected);
    EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::remove(app, w, "a", std::nullopt))), expected);
  }
}

TEST(Dictation, TheRequestsCarryEveryKeyAbsentOnesAsNull) {
  Rig rig;
  auto service = std::make_shared<Service>();
  rig.app.handle.manage(std::shared_ptr<dictation::DictationService>(service));
  auto& app = rig.app.handle;
  auto w = rig.main();
  service->flags = {true, false, true, false};
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::activate(app, w, std::nullopt))), "error: none");
  DictationPreferences prefs{
      .hold = dictation::DictationShortcut::OptionSpace, .locale = "fr", .dictionary = {"x"}};
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::update(app, w, "a", "12", prefs))), "error: none");
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::remove(app, w, "a", std::nullopt))), "null");
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::remove(app, w, "a", "r1"))), "null");
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::flag_command(app, w, "stop", "a", "t"))), "null");
  EXPECT_EQ(
      answer_of(runtime::block_on(rig.rt, dictation::flag_command(app, w, "permissions", "a", std::nullopt))),
      "null");
  EXPECT_EQ(
      service->seen,
      (std::vector<std::string>{
          R"({"action":"activate","account":null})",
          R"({"action":"update","account":"a","revision":"12","preferences":{"hold":"optionSpace","toggle":"none","processing":"onDevice","locale":"fr","dictionary":["x"],"saveRecent":false}})",
          R"({"action":"remove","account":"a","id":null})", R"({"action":"remove","account":"a","id":"r1"})",
          R"({"action":"stop","account":"a","token":"t"})", R"({"action":"permissions","account":"a"})"}));

  // A status the service answers comes back typed.
  const std::string status =
      R"({"supported":true,"account":"a","generation":2,"revision":"12","preferences":{"hold":"none","toggle":"none","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":false},"permissions":{"microphone":"granted","speech":"granted","accessibility":true},"locale":{"identifier":"en","available":true,"onDevice":true},"locales":["en"],"registered":{"hold":false,"toggle":false},"phase":"listening","token":"t","text":"hi","result":null,"error":null})";
  service->value = boost::json::parse(status);
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::status(app, w, "a"))), status);
}

TEST(Dictation, PrepareAsksAgainEveryTenthOfASecondUntilTheServiceIsReady) {
  auto time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped(time);
  time->set_auto_advance(true);
  Rig rig;
  auto service = std::make_shared<Service>();
  rig.app.handle.manage(std::shared_ptr<dictation::DictationService>(service));
  service->flags = {false, false, true};
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::prepare(rig.app.handle, rig.main(), "a", "t"))),
            "null");
  EXPECT_EQ(service->seen, (std::vector<std::string>{R"({"action":"prepare","account":"a","token":"t"})",
                                                     R"({"action":"prepared","account":"a","token":"t"})",
                                                     R"({"action":"prepared","account":"a","token":"t"})"}));
  EXPECT_EQ(time->requested(), (std::vector<runtime::Duration>{100ms, 100ms}));

  // An error in any question ends the preparation with it.
  service->seen.clear();
  service->flags = {false};
  EXPECT_EQ(answer_of(runtime::block_on(rig.rt, dictation::prepare(rig.app.handle, rig.main(), "a", "t"))),
            "error: no more answers");
  EXPECT_EQ(service->seen.size(), 2u);
}

}  // namespace
