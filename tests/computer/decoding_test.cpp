// The agent's action and appshot-request arguments as the commands decode them, and the preview
// payload's limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "computer/argument_decoding.hpp"
#include "computer/preview.hpp"
#include "wire/json.hpp"
#include "wire/wire.hpp"

namespace {

using namespace computer;

template <class F>
std::string decode(F f, std::string_view json) {
  auto value = wire::parse_arguments(json);
  if (!value)
    return "unparsable: " + value.error().message;
  auto r = f(*value);
  return r ? "ok " + wire::to_json(*r) : r.error();
}

TEST(ArgumentDecoding, Actions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"open"})", R"(ok {"type":"open"})"},
      {R"({"type":"open","x":5})", R"(ok {"type":"open"})"},
      {R"(["open"])", R"(ok {"type":"open"})"},
      {R"(["open",5])", "invalid length 2, expected fewer elements in array"},
      {R"({"type":"activate","type2":{"deep":[1]}})", R"(ok {"type":"activate"})"},
      {R"({"type":"Open"})",
       "unknown variant `Open`, expected one of `open`, `activate`, `perform`, `setValue`, `click`, `move`, "
       "`drag`, "
       "`type`, `key`, `scroll`"},
      {R"({"kind":"click"})", "missing field `type`"},
      {R"({"x":1,"y":2,"right":false,"type":"click"})",
       R"(ok {"type":"click","x":1.0,"y":2.0,"right":false})"},
      {R"({"type":"click","x":1,"y":2})", "missing field `right`"},
      {R"({"type":"move","x":1,"y":2})", R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"({"type":"move","x":1,"y":2,"durationMs":null})",
       R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"({"type":"move","x":1,"y":2,"durationMs":0})",
       R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":0})"},
      {R"(["move",1,2])", "invalid length 2, expected struct variant ComputerAction::Move with 3 elements"},
      {R"(["move",1,2,null])", R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})"},
      {R"(["click",1,2,true,4])", "invalid length 5, expected fewer elements in array"},
      {R"({"type":"perform","snapshotId":"s","elementId":7,"action":"press"})",
       R"(ok {"type":"perform","snapshotId":"s","elementId":7,"action":"press"})"},
      {R"({"type":"perform","snapshotId":"s","elementId":4294967295,"action":"press"})",
       R"(ok {"type":"perform","snapshotId":"s","elementId":4294967295,"action":"press"})"},
      {R"({"type":"perform","snapshotId":"s","elementId":7.0,"action":"press"})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"type":"perform","snapshotId":"s","elementId":-1,"action":"press"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"perform","snapshotId":"s","elementId":4294967296,"action":"press"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"scroll","x":0,"y":0,"dx":-2147483648,"dy":0})",
       R"(ok {"type":"scroll","x":0.0,"y":0.0,"dx":-2147483648,"dy":0})"},
      {R"({"type":"scroll","x":0,"y":0,"dx":2147483648,"dy":0})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"scroll","x":0,"y":0,"dx":1.5,"dy":0})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"scroll","x":1.5,"y":3,"dx":0,"dy":0})",
       R"(ok {"type":"scroll","x":1.5,"y":3.0,"dx":0,"dy":0})"},
      {R"({"type":"key","key":"a"})", "missing field `modifiers`"},
      {R"({"type":"key","key":"a","modifiers":[]})", R"(ok {"type":"key","key":"a","modifiers":[]})"},
      {R"({"type":"key","key":"a","modifiers":["shift",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"type","text":"hi","zeta":1,"alpha":2})", "unknown field `alpha`, expected `text`"},
      {R"({"type":"drag","fromX":1,"fromY":2,"toX":3,"toY":4,"via":0})",
       "unknown field `via`, expected one of `fromX`, `fromY`, `toX`, `toY`, `durationMs`"},
      {R"({"type":"setValue","snapshotId":"s","elementId":1,"value":null})",
       "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected internally tagged enum ComputerAction"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ComputerAction"},
      {R"("click")", "invalid type: string \"click\", expected internally tagged enum ComputerAction"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(decode(decode_action_argument, input), expected) << input;
}

TEST(ArgumentDecoding, SnapshotRequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"bundleId":"x"})", R"(ok {"bundleId":"x","activate":false,"includeText":false})"},
      {R"({"includeText":true,"bundleId":"x"})",
       R"(ok {"bundleId":"x","activate":false,"includeText":true})"},
      {R"(["x",true])", R"(ok {"bundleId":"x","activate":true,"includeText":false})"},
      {R"({"bundleId":"x","activate":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"activate":true})", "missing field `bundleId`"},
      {R"({"bundleId":"x","extra":true})",
       "unknown field `extra`, expected one of `bundleId`, `activate`, `includeText`"},
      {R"({"bundleId":5})", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct ComputerSnapshotInput"},
      {"3", "invalid type: integer `3`, expected struct ComputerSnapshotInput"},
      {R"("x")", "invalid type: string \"x\", expected struct ComputerSnapshotInput"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(decode(decode_snapshot_input_argument, input), expected) << input;
}

TEST(Preview, Limits) {
  using namespace computer::preview;
  auto item = [](std::string id, std::string title = "t") {
    return ComputerPreviewItem{.id = std::move(id), .bundle = "a.b", .title = std::move(title)};
  };
  auto payload = [](std::vector<ComputerPreviewItem> items, std::string locale = "") {
    return ComputerPreviewPayload{
        .visible = true, .locale = std::move(locale), .selected = "x", .windows = std::move(items)};
  };
  auto with = [&](ComputerPreviewItem i, auto change) {
    change(i);
    return i;
  };
  std::vector<ComputerPreviewItem> eight, nine;
  for (int i = 0; i < 9; ++i) {
    (i < 8 ? eight : nine).push_back(item("w" + std::to_string(i)));
    if (i < 8)
      nine.push_back(item(""));  // every one faulty: the count is checked first
  }
  const std::string prefix = "data:image/png;base64,";
  struct Case {
    std::string name;
    ComputerPreviewPayload payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", payload({}), "ok"},
      {"locale 32", payload({}, std::string(32, 'l')), "ok"},
      {"locale 33", payload({}, std::string(33, 'l')), std::string(language_text)},
      {"eight", payload(eight), "ok"},
      {"nine", payload(nine), std::string(too_many_text)},
      {"id 512", payload({item(std::string(512, 'i'))}), "ok"},
      {"id 513", payload({item(std::string(513, 'i'))}), std::string(identity_text)},
      {"empty id", payload({item("")}), std::string(identity_text)},
      {"empty title", payload({item("a", "")}), "ok"},
      {"title 513", payload({item("a", std::string(513, 't'))}), std::string(identity_text)},
      {"repeated id", payload({item("a"), item("b"), item("a")}), std::string(identity_text)},
      {"ids differ in case", payload({item("a"), item("A")}), "ok"},
      {"bare prefix", payload({with(item("a"), [&](auto& i) { i.image = prefix; })}), "ok"},
      {"jpeg", payload({with(item("a"), [](auto& i) { i.image = "data:image/jpeg;base64,AAAA"; })}),
       std::string(frame_text)},
      {"image at limit",
       payload({with(item("a"),
                     [&](auto& i) { i.image = prefix + std::string(5'400'000 - prefix.size(), 'A'); })}),
       "ok"},
      {"image over",
       payload({with(item("a"),
                     [&](auto& i) { i.image = prefix + std::string(5'400'001 - prefix.size(), 'A'); })}),
       std::string(frame_text)},
      {"message 2000", payload({with(item("a"), [](auto& i) { i.message = std::string(2000, 'm'); })}), "ok"},
      {"message 2001", payload({with(item("a"), [](auto& i) { i.message = std::string(2001, 'm'); })}),
       std::string(message_text)},
      {"first failing item decides",
       payload({item("a"), with(item("b"), [](auto& i) { i.message = std::string(2001, 'm'); }), item("a")}),
       std::string(message_text)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_payload(c.payload).value_or("ok"), c.expected) << c.name;
}

}  // namespace
