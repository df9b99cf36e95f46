// The results of the computer-use, computer-history, dictation and model-connection commands: their
// exact JSON form, which keys are left out or written null, and what reading them accepts.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "computer/computer.hpp"
#include "computer/computer_capture.hpp"
#include "computer/computer_preview.hpp"
#include "history/computer_history.hpp"
#include "recovery/gateway_recovery.hpp"
#include "types/cases.hpp"
#include "voice/dictation.hpp"

namespace {

using namespace types_test;

constexpr std::string_view kApp =
    R"({"bundleId":"a.b","name":"A","running":true,"foreground":false,"icon":null})";

std::string with_app(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kApp) + std::string(after);
}

TEST(ComputerResults, StatusLeavesOutOnlyControlSupported) {
  using namespace computer;
  const std::string no_control =
      R"({"supported":true,"screenRecording":true,"accessibility":false,"consentRevision":1,"desktopSession":"active","mainAccessibility":null,"mainScreenRecording":null,"helper":null})";
  check_cases<ComputerStatus>({
      {no_control, "ok " + no_control},
      {R"({"supported":true,"controlSupported":false,"screenRecording":true,"accessibility":false,"consentRevision":1,"desktopSession":"locked","mainAccessibility":true,"mainScreenRecording":null,"helper":{"accessibility":true,"screenRecording":false,"error":"gone"}})",
       R"(ok {"supported":true,"controlSupported":false,"screenRecording":true,"accessibility":false,"consentRevision":1,"desktopSession":"locked","mainAccessibility":true,"mainScreenRecording":null,"helper":{"accessibility":true,"screenRecording":false,"error":"gone"}})"},
      // null reads as no value, which is then left out.
      {R"({"supported":false,"controlSupported":null,"screenRecording":false,"accessibility":false,"consentRevision":0,"desktopSession":"unavailable","mainAccessibility":null,"mainScreenRecording":null,"helper":null})",
       R"(ok {"supported":false,"screenRecording":false,"accessibility":false,"consentRevision":0,"desktopSession":"unavailable","mainAccessibility":null,"mainScreenRecording":null,"helper":null})"},
      {R"({"supported":true,"screenRecording":true,"accessibility":false,"consentRevision":1,"desktopSession":"Active","mainAccessibility":null,"mainScreenRecording":null,"helper":null})",
       "unknown variant `Active`, expected one of `active`, `locked`, `unavailable`"},
      {R"({"supported":true,"screenRecording":true,"accessibility":false,"consentRevision":-1,"desktopSession":"active","mainAccessibility":null,"mainScreenRecording":null,"helper":null})",
       "invalid value: integer `-1`, expected u32"},
  });
  EXPECT_EQ(
      wire::to_json(ComputerStatus{}),
      R"({"supported":false,"screenRecording":false,"accessibility":false,"consentRevision":0,"desktopSession":"unavailable","mainAccessibility":null,"mainScreenRecording":null,"helper":null})");
  EXPECT_EQ(wire::to_json(ComputerStatus{.control_supported = true}).substr(0, 43),
            R"({"supported":false,"controlSupported":true,)");
}

TEST(ComputerResults, BoundsElementsInspectionSnapshot) {
  using namespace computer;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(wire::to_json(ComputerBounds{nan, 1, 2.5, std::numeric_limits<double>::infinity()}),
            R"({"x":null,"y":1.0,"width":2.5,"height":null})");
  check_cases<ComputerBounds>({
      {R"({"x":1,"y":2,"width":3,"height":4})", R"(ok {"x":1.0,"y":2.0,"width":3.0,"height":4.0})"},
      {R"([1,2,3,4])", R"(ok {"x":1.0,"y":2.0,"width":3.0,"height":4.0})"},
      {R"({"x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"x":"1","y":2,"width":3,"height":4})", R"(invalid type: string "1", expected f64)"},
  });

  const std::string element =
      R"({"actions":["press"],"editable":false,"id":3,"role":"button","title":"OK","value":null,"description":null,"bounds":null})";
  check_cases<ComputerElement>({
      {element, "ok " + element},
      {R"({"actions":[],"editable":true,"id":4294967296,"role":"r","title":null,"value":null,"description":null,"bounds":null})",
       "invalid value: integer `4294967296`, expected u32"},
  });
  const std::string inspection = with_app(
      R"({"snapshotId":"s-1","application":)",
      R"(,"elements":[],"text":"","truncated":false,"bounds":{"x":0.0,"y":0.0,"width":10.0,"height":5.0}})");
  check_cases<ComputerInspection>({
      {inspection, "ok " + inspection},
      // The bounds of an inspection are always present.
      {with_app(R"({"snapshotId":"s","application":)", R"(,"elements":[],"text":"","truncated":false})"),
       "missing field `bounds`"},
  });

  const std::string snapshot = with_app(
      R"({"application":)",
      R"(,"capturedAt":"2026-01-02T03:04:05.123+00:00","image":"data:image/png;base64,iVBORw0KGgo=","width":2,"height":1,"bounds":{"x":-8.0,"y":0.0,"width":2.0,"height":1.0},"text":null,"textError":"No text","truncated":false})");
  check_cases<ComputerSnapshot>({
      {snapshot, "ok " + snapshot},
      // An optional key that is missing reads as no value, which is written null.
      {with_app(
           R"({"application":)",
           R"(,"capturedAt":"t","image":"i","width":1,"height":1,"bounds":[0,0,1,1],"truncated":false})"),
       with_app(
           R"(ok {"application":)",
           R"(,"capturedAt":"t","image":"i","width":1,"height":1,"bounds":{"x":0.0,"y":0.0,"width":1.0,"height":1.0},"text":null,"textError":null,"truncated":false})")},
      {with_app(R"({"application":)",
                R"(,"capturedAt":"t","image":"i","width":1,"bounds":[0,0,1,1],"truncated":false})"),
       "missing field `height`"},
  });
}

TEST(ComputerResults, ActionObservationPreviewEvent) {
  using namespace computer;
  const std::string inspection = with_app(
      R"({"snapshotId":"s","application":)",
      R"(,"elements":[],"text":"t","truncated":true,"bounds":{"x":0.0,"y":0.0,"width":1.0,"height":1.0}})");
  const std::string result = with_app(R"({"application":)", R"(,"status":"posted","inspection":)" +
                                                                inspection + R"(,"inspectionError":null})");
  check_cases<ComputerActionResult>({
      {result, "ok " + result},
      {with_app(R"({"application":)", R"(,"status":"posted","inspection":null,"inspectionError":"busy"})"),
       with_app(R"(ok {"application":)",
                R"(,"status":"posted","inspection":null,"inspectionError":"busy"})")},
  });
  const std::string observation =
      R"({"changed":true,"notifications":["AXValueChanged"],"inspection":)" + inspection + "}";
  check_cases<ComputerObservation>({
      {observation, "ok " + observation},
      {R"({"changed":true,"notifications":[1],"inspection":)" + inspection + "}",
       "invalid type: integer `1`, expected a string"},
      {R"({"changed":true,"notifications":[],"inspection":null})",
       "invalid type: null, expected struct ComputerInspection"},
  });
  using computer::preview::ComputerPreviewEvent;
  check_cases<ComputerPreviewEvent>({
      {R"({"id":"w1","action":"select"})", R"(ok {"id":"w1","action":"select"})"},
      {R"(["w1","close"])", R"(ok {"id":"w1","action":"close"})"},
      {R"({"id":"w1"})", "missing field `action`"},
  });
  EXPECT_EQ(wire::to_json(std::vector<ComputerPreviewEvent>{}), "[]");
}

TEST(ComputerResults, LiveStatus) {
  using namespace computer::capture;
  const std::string stopped =
      R"({"owner":null,"epoch":0,"active":false,"starting":false,"revision":0,"windowId":null,"image":null,"error":null,"application":null,"phase":"stopped","pauseReason":null,"recoverable":false})";
  EXPECT_EQ(wire::to_json(ComputerLiveStatus{}), stopped);
  check_cases<ComputerLiveStatus>({
      // "owner" and "epoch" may be left out.
      {R"({"active":false,"starting":false,"revision":0,"windowId":null,"image":null,"error":null,"application":null,"phase":"stopped","pauseReason":null,"recoverable":false})",
       "ok " + stopped},
      {with_app(
           R"({"owner":"p","epoch":9,"active":true,"starting":false,"revision":2,"windowId":7,"image":null,"error":null,"application":)",
           R"(,"phase":"paused","pauseReason":"minimized","recoverable":true})"),
       with_app(
           R"(ok {"owner":"p","epoch":9,"active":true,"starting":false,"revision":2,"windowId":7,"image":null,"error":null,"application":)",
           R"(,"phase":"paused","pauseReason":"minimized","recoverable":true})")},
      {R"({"owner":null,"epoch":0,"starting":false,"revision":0,"windowId":null,"image":null,"error":null,"application":null,"phase":"stopped","pauseReason":null,"recoverable":false})",
       "missing field `active`"},
      {R"({"active":false,"starting":false,"revision":0,"windowId":null,"image":null,"error":null,"application":null,"pauseReason":null,"recoverable":false})",
       "missing field `phase`"},
      {R"({"epoch":1.5,"active":false,"starting":false,"revision":0,"windowId":null,"image":null,"error":null,"application":null,"phase":"stopped","pauseReason":null,"recoverable":false})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"active":false,"starting":false,"revision":0,"windowId":null,"image":null,"error":null,"application":null,"phase":"live","pauseReason":"asleep","recoverable":false})",
       "unknown variant `asleep`, expected one of `minimized`, `unavailable`, `locked`, `permission`, "
       "`closed`, "
       "`user`"},
  });
}

TEST(HistoryResults, Status) {
  using computer_history::ComputerHistoryStatus;
  const std::string status =
      R"({"supported":true,"accessibility":true,"collecting":false,"preferences":{"enabled":false,"allowedApps":["a.b"],"consentRevision":1,"retentionDays":7},"consentRevision":1,"recordCount":3,"lastRecordedAt":1767225600000,"error":null})";
  check_cases<ComputerHistoryStatus>({
      {status, "ok " + status},
      {R"({"supported":false,"accessibility":false,"collecting":false,"preferences":{"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":0},"consentRevision":1,"recordCount":0,"lastRecordedAt":null,"error":"Could not read history"})",
       R"(ok {"supported":false,"accessibility":false,"collecting":false,"preferences":{"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":0},"consentRevision":1,"recordCount":0,"lastRecordedAt":null,"error":"Could not read history"})"},
      // The nested preferences keep their own strictness.
      {R"({"supported":false,"accessibility":false,"collecting":false,"preferences":{"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":0,"x":1},"consentRevision":1,"recordCount":0,"lastRecordedAt":null,"error":null})",
       "unknown field `x`, expected one of `enabled`, `allowedApps`, `consentRevision`, `retentionDays`"},
      {R"({"supported":false,"accessibility":false,"collecting":false,"preferences":{"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":0},"consentRevision":1,"recordCount":0,"lastRecordedAt":1.5,"error":null})",
       "invalid type: floating point `1.5`, expected i64"},
  });
}

TEST(DictationResults, RecordsAndAudio) {
  using namespace dictation;
  const std::string record =
      R"({"id":"r1","created":1767225600.5,"text":"hello","duration":2.25,"bytes":48000,"locale":"en-US","processing":"onDevice"})";
  check_cases<DictationRecord>({
      {record, "ok " + record},
      {R"({"id":"r1","created":1,"text":"","duration":0,"bytes":-1,"locale":"","processing":"onDevice"})",
       "invalid value: integer `-1`, expected u32"},
      {R"(["r1",1,"",0,0,"","macosService"])",
       R"(ok {"id":"r1","created":1.0,"text":"","duration":0.0,"bytes":0,"locale":"","processing":"macosService"})"},
  });
  EXPECT_EQ(wire::to_json(DictationAudio{.data = "UklGRg=="}), R"({"mime":"audio/wav","data":"UklGRg=="})");
  check_cases<DictationAudio>({
      {R"({"mime":"audio/wav","data":""})", R"(ok {"mime":"audio/wav","data":""})"},
      {R"({"mime":"wav","data":""})", "unknown variant `wav`, expected `audio/wav`"},
      {R"({"mime":"Wav","data":""})", "unknown variant `Wav`, expected `audio/wav`"},
  });
}

TEST(RecoveryResults, ConnectionRecovery) {
  using gateway_recovery::ConnectionRecovery;
  EXPECT_EQ(wire::to_json(ConnectionRecovery{"updated"}), R"({"phase":"updated"})");
  check_cases<ConnectionRecovery>({
      {R"({"phase":"unchanged"})", R"(ok {"phase":"unchanged"})"},
      {R"({})", "missing field `phase`"},
      {R"({"phase":1})", "invalid type: integer `1`, expected a string"},
  });
}

}  // namespace
