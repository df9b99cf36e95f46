// Dictation, the voice and Daduvazo shortcuts, and the browser panel types.

#include <gtest/gtest.h>

#include "browser_panel/browser_panel.hpp"
#include "types/cases.hpp"
#include "voice/appshots_shortcut.hpp"
#include "voice/dictation.hpp"
#include "voice/voice_shortcut.hpp"

namespace {

using namespace types_test;

TEST(Dictation, PreferencesAndStatus) {
  using namespace dictation;
  const std::string prefs =
      R"({"hold":"optionSpace","toggle":"none","processing":"macosService","locale":"en-US","dictionary":["Lyceo"],"saveRecent":true})";
  check_values<DictationPreferences>({
      {prefs, "ok " + prefs},
      {R"(["optionSpace","none","macosService","en-US",["Lyceo"],true])", "ok " + prefs},
      {R"(["optionSpace","none","macosService","en-US",["Lyceo"]])",
       "invalid length 5, expected struct DictationPreferences with 6 elements"},
      {R"(["optionSpace","none","macosService","en-US",["Lyceo"],true,1])",
       "invalid length 7, expected fewer elements in array"},
      {R"({"hold":"none","toggle":"none","processing":"onDevice","locale":"en","dictionary":[]})",
       "missing field `saveRecent`"},
      {R"({"hold":"commandShiftSpace","toggle":"none","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":false})",
       "unknown variant `commandShiftSpace`, expected one of `none`, `controlOptionSpace`, `commandShiftD`, "
       "`optionSpace`"},
      {R"({"hold":{"commandShiftD":null},"toggle":"none","processing":"MacosService","locale":"en","dictionary":[],"saveRecent":false})",
       "unknown variant `MacosService`, expected `onDevice` or `macosService`"},
      {R"({"hold":"none","toggle":"none","processing":"onDevice","locale":"en","dictionary":[],"saveRecent":false,"x":1})",
       "unknown field `x`, expected one of `hold`, `toggle`, `processing`, `locale`, `dictionary`, "
       "`saveRecent`"},
      {R"("none")", "invalid type: string \"none\", expected struct DictationPreferences"},
  });
  DictationStatus s{.generation = 4294967295u, .revision = "12"};
  EXPECT_EQ(
      wire::to_json(s),
      R"({"supported":false,"account":null,"generation":4294967295,"revision":"12","preferences":{"hold":"none","toggle":"none","processing":"onDevice","locale":"","dictionary":[],"saveRecent":false},"permissions":{"microphone":"","speech":"","accessibility":false},"locale":{"identifier":"","available":false,"onDevice":false},"locales":[],"registered":{"hold":false,"toggle":false},"phase":"idle","token":null,"text":"","result":null,"error":null})");
  EXPECT_EQ(wire::to_json(DictationResult{.token = "t", .text = "x", .inserted = true, .record_id = "r1"}),
            R"({"token":"t","text":"x","inserted":true,"reason":null,"recordID":"r1"})");
  // The bridge's JSON value carries the same keys; an untyped value is written with sorted keys.
  EXPECT_EQ(
      wire::write(wire::to_value(DictationPreferences{})),
      R"({"dictionary":[],"hold":"none","locale":"","processing":"onDevice","saveRecent":false,"toggle":"none"})");
}

TEST(Shortcuts, SavedFiles) {
  struct Row {
    std::string_view file, voice, appshots;
  };
  const Row rows[] = {
      {"{}", R"("none")", R"("none")"},
      {"[]", R"("none")", R"("none")"},
      {R"({"choice":"none"})", R"("none")", R"("none")"},
      {"{\"choice\":\"none\"}\n  ", R"("none")", R"("none")"},
      {R"({"choice":"none"}x)", "trailing characters at line 1 column 18",
       "trailing characters at line 1 column 18"},
      {R"({"choice":null})", "invalid type: null, expected string or map at line 1 column 14",
       "invalid type: null, expected string or map at line 1 column 14"},
      {R"({"choice":"none","extra":1})", "unknown field `extra`, expected `choice` at line 1 column 25",
       "unknown field `extra`, expected `choice` at line 1 column 25"},
      {R"({"choice":"none","choice":"none"})", "duplicate field `choice` at line 1 column 26",
       "duplicate field `choice` at line 1 column 26"},
      {R"(["bothCommand"])",
       "unknown variant `bothCommand`, expected one of `none`, `commandShiftSpace`, `commandOptionSpace` at "
       "line 1 "
       "column 14",
       R"("bothCommand")"},
      {R"(["bothCommand","none"])",
       "unknown variant `bothCommand`, expected one of `none`, `commandShiftSpace`, "
       "`commandOptionSpace` at line 1 column 14",
       "invalid length 2, expected fewer elements in array at line 1 column 22"},
      {R"({"choice":{"commandShift2":null}})",
       "unknown variant `commandShift2`, expected one of `none`, `commandShiftSpace`, `commandOptionSpace` "
       "at line 1 "
       "column 27",
       R"("commandShift2")"},
      {R"({"choice":"commandShiftSpace"})", R"("commandShiftSpace")",
       "unknown variant `commandShiftSpace`, expected one of `none`, `commandShift2`, `bothCommand` at line "
       "1 column "
       "29"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file));
    auto v = voice_shortcut::read_saved(row.file);
    EXPECT_EQ(v ? wire::to_json(*v) : v.error().message, row.voice);
    auto a = appshots_shortcut::read_saved(row.file);
    EXPECT_EQ(a ? wire::to_json(*a) : a.error().message, row.appshots);
  }
  // A byte-order mark is not white space.
  EXPECT_FALSE(voice_shortcut::read_saved("\xEF\xBB\xBF{}"));
  EXPECT_EQ(voice_shortcut::saved_text(voice_shortcut::state::VoiceShortcutChoice::CommandShiftSpace),
            R"({"choice":"commandShiftSpace"})");
  EXPECT_EQ(appshots_shortcut::saved_text(appshots_shortcut::state::AppshotsShortcutChoice::CommandShift2),
            R"({"choice":"commandShift2"})");
  EXPECT_EQ(wire::to_json(voice_shortcut::ChangeNotice{4294967295u}), R"({"generation":4294967295})");
}

TEST(Shortcuts, StatusAndRequests) {
  using namespace voice_shortcut::state;
  using namespace appshots_shortcut::state;
  EXPECT_EQ(wire::to_json(VoiceShortcutStatus{}),
            R"({"choice":"none","registered":false,"generation":0,"error":null})");
  EXPECT_EQ(wire::to_json(AppshotsShortcutStatus{.choice = AppshotsShortcutChoice::BothCommand,
                                                 .registered = true,
                                                 .generation = 2,
                                                 .error = "Shortcut is taken"}),
            R"({"choice":"bothCommand","registered":true,"generation":2,"error":"Shortcut is taken"})");
  check_values<VoiceShortcutRequest>({
      {R"({"generation":1,"token":"t"})", R"(ok {"generation":1,"token":"t"})"},
      {R"({"bundleId":"b","generation":1,"token":"t"})",
       "unknown field `bundleId`, expected `generation` or `token`"},
      {R"({"generation":4294967296,"token":"t"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"generation":-1,"token":"t"})", "invalid value: integer `-1`, expected u32"},
      {R"([1,"t"])", R"(ok {"generation":1,"token":"t"})"},
      {R"([1])", "invalid length 1, expected struct VoiceShortcutRequest with 2 elements"},
  });
  check_values<AppshotsShortcutRequest>({
      {R"({"generation":1,"token":"t"})", "missing field `bundleId`"},
      {R"(["b",1,"t"])", R"(ok {"bundleId":"b","generation":1,"token":"t"})"},
      {R"(["b",1])", "invalid length 2, expected struct AppshotsShortcutRequest with 3 elements"},
  });
  check_values<VoiceShortcutChoice>({
      {R"({"commandOptionSpace":null})", R"(ok "commandOptionSpace")"},
      {R"("optionSpace")",
       "unknown variant `optionSpace`, expected one of `none`, `commandShiftSpace`, `commandOptionSpace`"},
  });
}

TEST(BrowserPanel, BoundsContextEventAndEvalResult) {
  using namespace browser_panel;
  check_values<BrowserBounds>({
      {R"({"x":0,"y":0,"width":640,"height":480})", R"(ok {"x":0.0,"y":0.0,"width":640.0,"height":480.0})"},
      {R"({"x":1.5,"y":-2,"width":1e3,"height":0})", R"(ok {"x":1.5,"y":-2.0,"width":1000.0,"height":0.0})"},
      {R"({"x":0,"y":0,"width":640})", "missing field `height`"},
      {R"({"width":1,"height":1})", "missing field `x`"},
      {R"({"x":"0","y":0,"width":1,"height":1})", "invalid type: string \"0\", expected f64"},
      {R"({"x":0,"y":0,"width":1,"height":1,"scale":2})", R"(ok {"x":0.0,"y":0.0,"width":1.0,"height":1.0})"},
      {R"({"x":1,"x":5,"y":0,"width":1,"height":1})", R"(ok {"x":5.0,"y":0.0,"width":1.0,"height":1.0})"},
      {R"([10,20,300,200])", R"(ok {"x":10.0,"y":20.0,"width":300.0,"height":200.0})"},
      {R"([10,20,300])", "invalid length 3, expected struct BrowserBounds with 4 elements"},
      {R"(null)", "invalid type: null, expected struct BrowserBounds"},
      {R"({"x":18446744073709551615,"y":-9223372036854775808,"width":1e308,"height":0})",
       R"(ok {"x":1.8446744073709552e19,"y":-9.223372036854776e18,"width":1e308,"height":0.0})"},
  });
  check_values<std::optional<BrowserCaptureContext>>({
      {R"(null)", "ok null"},
      {R"({"id":"p","url":"https://a","x":1})", R"(ok {"id":"p","url":"https://a"})"},
      {R"({"id":"p"})", "missing field `url`"},
      {R"({})", "missing field `id`"},
      {R"(["p",""])", R"(ok {"id":"p","url":""})"},
  });
  EXPECT_EQ(open_requested_json("https://a/\"q\\"), R"({"url":"https://a/\"q\\"})");

  check_values<EvalPayload>({
      {R"({"ok":true})", R"(ok {"id":"","ok":true,"result":null,"error":null,"title":null})"},
      {R"({"ok":true,"result":null})", R"(ok {"id":"","ok":true,"result":null,"error":null,"title":null})"},
      {R"({"ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":null,"ok":true})", "invalid type: null, expected a string"},
      {R"({"id":"op","ok":false,"error":"serialize result failed: cycle","title":"T","more":1})",
       R"(ok {"id":"op","ok":false,"result":null,"error":"serialize result failed: cycle","title":"T"})"},
      {R"({"id":"op","ok":true,"result":{"b":[1,2.5,"x"],"a":true}})",
       R"(ok {"id":"op","ok":true,"result":{"a":true,"b":[1,2.5,"x"]},"error":null,"title":null})"},
      {R"({})", "missing field `ok`"},
      {R"(["op",true,7,null,null])", R"(ok {"id":"op","ok":true,"result":7,"error":null,"title":null})"},
      {R"(["op",true])", "invalid length 2, expected struct EvalPayload with 5 elements"},
  });
  auto r = wire::from_value<EvalPayload>(*wire::parse(R"({"ok":true,"result":false})"));
  ASSERT_TRUE(r && r->result);
  EXPECT_TRUE(r->result->is_bool());
}

}  // namespace
