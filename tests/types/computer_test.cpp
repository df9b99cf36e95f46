// Computer control, actions, snapshots, previews and the capture helper's result.

#include <gtest/gtest.h>

#include "computer/computer.hpp"
#include "computer/computer_capture.hpp"
#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "computer/computer_preview.hpp"
#include "types/cases.hpp"

namespace {

using namespace types_test;

TEST(ComputerControl, EpochBounds) {
  using computer::control::ComputerControlEpoch;
  check_cases<ComputerControlEpoch>({
      {"0", "ok 0"},
      {"9007199254740991", "ok 9007199254740991"},
      {"9007199254740992", "Computer control epoch must be a safe integer"},
      {"18446744073709551615", "Computer control epoch must be a safe integer"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"3.0", "invalid type: floating point `3.0`, expected u64"},
      {"3e0", "invalid type: floating point `3.0`, expected u64"},
      {R"("3")", "invalid type: string \"3\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  });
  // An optional argument: absent and null both mean no epoch.
  check_values<std::optional<ComputerControlEpoch>>({
      {"null", "ok null"},
      {"7", "ok 7"},
      {"9007199254740992", "Computer control epoch must be a safe integer"},
  });
  EXPECT_TRUE(computer::control::is_safe_epoch(9007199254740991ULL));
  EXPECT_FALSE(computer::control::is_safe_epoch(9007199254740992ULL));
}

TEST(ComputerControl, StatusReplyAndRequest) {
  using namespace computer::control;
  check_cases<ComputerControlStatus>({
      {R"({"paused":true,"epoch":7})", R"(ok {"paused":true,"epoch":7,"error":null})"},
      {R"([true,7])", R"(ok {"paused":true,"epoch":7,"error":null})"},
      {R"([true,7,"e"])", R"(ok {"paused":true,"epoch":7,"error":"e"})"},
      {R"([true])", "invalid length 1, expected struct ComputerControlStatus with 3 elements"},
      {R"([true,7,null,1])", "invalid length 4, expected fewer elements in array"},
      {R"({"paused":true,"epoch":7,"note":1})",
       "unknown field `note`, expected one of `paused`, `epoch`, `error`"},
      {R"({"paused":true,"epoch":18446744073709551615})",
       R"(ok {"paused":true,"epoch":18446744073709551615,"error":null})"},
      {R"({"paused":null,"epoch":1})", "invalid type: null, expected a boolean"},
      {R"(true)", "invalid type: boolean `true`, expected struct ComputerControlStatus"},
  });
  EXPECT_EQ(wire::to_json(ComputerControlStatus{.paused = true, .epoch = 3}),
            R"({"paused":true,"epoch":3,"error":null})");
  EXPECT_EQ(
      wire::to_json(ComputerControlStatus{
          .epoch = 4, .error = "Computer control generation is exhausted; input remains disabled"}),
      R"({"paused":false,"epoch":4,"error":"Computer control generation is exhausted; input remains disabled"})");

  check_cases<Reply>({
      {R"({"paused":false,"epoch":4,"cancelled":0,"ok":true})",
       R"(ok {"paused":false,"epoch":4,"cancelled":0})"},
      {R"({"paused":false,"epoch":4})", "missing field `cancelled`"},
      {R"({"paused":false,"epoch":4,"cancelled":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([true,1])", "invalid length 2, expected struct Reply with 3 elements"},
      {R"({"paused":false,"paused":true,"epoch":4,"cancelled":0})",
       R"(ok {"paused":true,"epoch":4,"cancelled":0})", "duplicate field `paused`"},
  });
  EXPECT_EQ(wire::to_json(ControlRequest{.epoch = 9, .paused = true}), R"({"epoch":9,"paused":true})");
}

TEST(ComputerPolicy, Preferences) {
  using computer::policy::ComputerPreferences;
  const std::string defaults =
      R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})";
  check_cases<ComputerPreferences>({
      {R"({})", defaults},
      {R"([])", defaults},
      {R"({"allowedApps":null})", "invalid type: null, expected a sequence"},
      {R"({"consentRevision":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"consentRevision":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"lockedUse":true})",
       "unknown field `lockedUse`, expected one of `controlEnabled`, `lockedUseEnabled`, `appshotsEnabled`, "
       "`allowedApps`, `allApps`, `consentRevision`"},
      {R"([true])",
       R"(ok {"controlEnabled":true,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})"},
      {R"([true,true,true,["a"],true,2])",
       R"(ok {"controlEnabled":true,"lockedUseEnabled":true,"appshotsEnabled":true,"allowedApps":["a"],"allApps":true,"consentRevision":2})"},
      {R"([true,true,true,["a"],true,2,0])", "invalid length 7, expected fewer elements in array"},
      {R"({"controlEnabled":true,"controlEnabled":false})",
       R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})",
       "duplicate field `controlEnabled`"},
  });
}

TEST(ComputerActions, TaggedVariants) {
  using computer::ComputerAction;
  check_values<ComputerAction>({
      {R"({"type":"open"})", R"(ok {"type":"open"})"},
      {R"({"type":"open","bundleId":"x"})", R"(ok {"type":"open"})"},
      {R"({"bundleId":"x","type":"activate"})", R"(ok {"type":"activate"})"},
      {R"({"type":"click","x":120.5,"y":48,"right":false})",
       R"(ok {"type":"click","x":120.5,"y":48.0,"right":false})"},
      {R"({"type":"click","x":1,"y":2,"right":false,"z":0})",
       "unknown field `z`, expected one of `x`, `y`, `right`"},
      {R"({"type":"Click","x":1,"y":2,"right":false})",
       "unknown variant `Click`, expected one of `open`, `activate`, `perform`, `setValue`, `click`, `move`, "
       "`drag`, "
       "`type`, `key`, `scroll`"},
      {R"({"type":"move","x":1,"y":2})", R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"({"type":"move","x":1,"y":2,"durationMs":null})",
       R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"({"type":"move","x":1,"y":2,"durationMs":250.0})",
       "invalid type: floating point `250.0`, expected u32"},
      {R"({"type":"move","x":1,"y":2,"durationMs":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"move","x":10.25,"y":2,"durationMs":5})",
       R"(ok {"type":"move","x":10.25,"y":2.0,"durationMs":5})"},
      {R"(["click",10,20,true])", R"(ok {"type":"click","x":10.0,"y":20.0,"right":true})"},
      {R"(["click",10,20])",
       "invalid length 2, expected struct variant ComputerAction::Click with 3 elements"},
      {R"([])", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(["move",1,2])", "invalid length 2, expected struct variant ComputerAction::Move with 3 elements"},
      {R"(["move",1,2,null])", R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"(["open",1])", "invalid length 2, expected fewer elements in array"},
      {R"({"type":"scroll","x":0,"y":0,"dx":0,"dy":-2147483648})",
       R"(ok {"type":"scroll","x":0.0,"y":0.0,"dx":0,"dy":-2147483648})"},
      {R"({"type":"scroll","x":0,"y":0,"dx":0,"dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"key","key":"Enter"})", "missing field `modifiers`"},
      {R"({"type":"key","key":"Enter","modifiers":[]})", R"(ok {"type":"key","key":"Enter","modifiers":[]})"},
      {R"({"type":"key","key":"Enter","modifiers":["shift",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"perform","snapshotId":"s","elementId":4294967296,"action":"press"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["perform","s",1])",
       "invalid length 2, expected struct variant ComputerAction::Perform with 3 elements"},
      {R"(["setValue","s",1,"v"])", R"(ok {"type":"setValue","snapshotId":"s","elementId":1,"value":"v"})"},
      {R"(["drag",1,2,3,4])",
       "invalid length 4, expected struct variant ComputerAction::Drag with 5 elements"},
      {R"(["drag",1,2,3,4,null])",
       R"(ok {"type":"drag","fromX":1.0,"fromY":2.0,"toX":3.0,"toY":4.0,"durationMs":null})"},
      {R"(["type"])", "invalid length 0, expected struct variant ComputerAction::Type with 1 element"},
      {R"({"type":"type","text":"hi"})", R"(ok {"type":"type","text":"hi"})"},
      {R"(["key","k"])", "invalid length 1, expected struct variant ComputerAction::Key with 2 elements"},
      {R"(["scroll",1,2,3])",
       "invalid length 3, expected struct variant ComputerAction::Scroll with 4 elements"},
      {R"("open")", "invalid type: string \"open\", expected internally tagged enum ComputerAction"},
  });
  // From text a keyed variant refuses a repeated key.
  EXPECT_EQ(strip_position(text<ComputerAction>(R"({"type":"type","text":"a","text":"b"})")),
            "duplicate field `text`");
}

TEST(ComputerActions, SnapshotPreviewPermissionApplications) {
  using namespace computer;
  check_values<ComputerSnapshotInput>({
      {R"({"bundleId":"a"})", R"(ok {"bundleId":"a","activate":false,"includeText":false})"},
      {R"(["a"])", R"(ok {"bundleId":"a","activate":false,"includeText":false})"},
      {R"(["a",true,true])", R"(ok {"bundleId":"a","activate":true,"includeText":true})"},
      {R"([])", "invalid length 0, expected struct ComputerSnapshotInput with 3 elements"},
      {R"({"bundleId":"a","includeText":null})", "invalid type: null, expected a boolean"},
      {R"({"bundleId":"a","x":1})",
       "unknown field `x`, expected one of `bundleId`, `activate`, `includeText`"},
  });
  using namespace computer::preview;
  check_values<ComputerPreviewPayload>({
      {R"({"visible":true,"busy":false,"selected":"w","windows":[{"id":"w","bundle":"b","title":"t"}]})",
       R"(ok {"owner":null,"visible":true,"busy":false,"locale":"","selected":"w","windows":[{"id":"w","bundle":"b","title":"t","image":null,"message":null}]})"},
      {R"({"visible":true,"busy":false,"locale":null,"selected":"w","windows":[]})",
       "invalid type: null, expected a string"},
      {R"({"visible":true,"busy":false,"selected":"w","windows":[{"id":"w","bundle":"b","title":"t","x":1}]})",
       "unknown field `x`, expected one of `id`, `bundle`, `title`, `image`, `message`"},
      {R"([null,true,false,"en","w",[["w","b","t",null,"m"]]])",
       R"(ok {"owner":null,"visible":true,"busy":false,"locale":"en","selected":"w","windows":[{"id":"w","bundle":"b","title":"t","image":null,"message":"m"}]})"},
      {R"([null,true,false,"en","w"])",
       "invalid length 5, expected struct ComputerPreviewPayload with 6 elements"},
      {R"([null,true,false,"en","w",[["w","b","t",null]]])",
       "invalid length 4, expected struct ComputerPreviewItem with 5 elements"},
  });
  check_values<ComputerPermissionKind>({
      {R"("screenRecording")", R"(ok "screenRecording")"},
      {R"({"screenRecording":null})", R"(ok "screenRecording")"},
      {R"("ScreenRecording")",
       "unknown variant `ScreenRecording`, expected `accessibility` or `screenRecording`"},
  });
  EXPECT_EQ(wire::to_json(std::vector<ComputerApplication>{}), "[]");
  EXPECT_EQ(
      wire::to_json(std::vector<ComputerApplication>{{"a", "A", true, false, std::nullopt},
                                                     {"b", "B", false, true, "i"}}),
      R"([{"bundleId":"a","name":"A","running":true,"foreground":false,"icon":null},{"bundleId":"b","name":"B","running":false,"foreground":true,"icon":"i"}])");
}

TEST(CaptureHelper, Observation) {
  using computer::capture::Observation;
  const std::string empty =
      R"(ok {"image":null,"width":0,"height":0,"text":null,"textError":null,"truncated":false,"error":null})";
  check_cases<Observation>({
      {R"({})", empty},
      {R"([])", empty},
      {R"({"error":"denied"})",
       R"(ok {"image":null,"width":0,"height":0,"text":null,"textError":null,"truncated":false,"error":"denied"})"},
      {R"({"image":null,"width":0,"height":0,"text":null,"textError":null,"truncated":false,"error":null,"extra":[1]})",
       empty},
      {R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"width":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"width":4294967295})",
       R"(ok {"image":null,"width":4294967295,"height":0,"text":null,"textError":null,"truncated":false,"error":null})"},
      {R"({"truncated":null})", "invalid type: null, expected a boolean"},
      {R"([null,0,0,null,null,false,null,1])", "invalid length 8, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Observation"},
  });
  EXPECT_EQ(strip_position(text<Observation>(R"({"text":"x","text":"y"})")), "duplicate field `text`");
  EXPECT_EQ(
      text<Observation>(" {\"height\" : 2 }\r\n"),
      R"(ok {"image":null,"width":0,"height":2,"text":null,"textError":null,"truncated":false,"error":null})");
}

}  // namespace
