// The generic codec: each rule with its accepting and refusing cases, on both decode paths.

#include <gtest/gtest.h>

#include "wire/fixtures.hpp"

namespace {

using namespace fixtures;

// Decodes from text; "ok " + the re-encoded value, or the error text.
template <class T>
std::string text(std::string_view json) {
  auto r = wire::from_json<T>(json);
  if (!r)
    return r.error().message;
  return "ok " + wire::to_json(*r);
}

// Decodes from a parsed value, parsed as a page's command arguments are.
template <class T>
std::string value(std::string_view json) {
  auto v = wire::parse_arguments(json);  // as the IPC layer reads a page's arguments
  if (!v)
    return "unparsable: " + v.error().message;
  auto r = wire::from_value<T>(*v);
  if (!r)
    return r.error().message;
  return "ok " + wire::to_json(*r);
}

struct Case {
  std::string_view input;
  std::string_view by_text;
  std::string_view by_value;  // empty: same as by_text without the position
};

std::string strip_position(std::string_view s) {
  auto at = s.rfind(" at line ");
  return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(text<T>(c.input), c.by_text);
    const std::string expected_value =
        c.by_value.empty() ? strip_position(c.by_text) : std::string(c.by_value);
    EXPECT_EQ(value<T>(c.input), expected_value);
  }
}

TEST(Records, ObjectFormRules) {
  check_cases<ServerReadyData>({
      {R"({"url":"http://a","username":null,"is_sidecar":true})",
       R"(ok {"url":"http://a","username":null,"password":null,"is_sidecar":true})", ""},
      {R"({"is_sidecar":false,"url":"u","extra":{"deep":[1,{"x":null}]}})",
       R"(ok {"url":"u","username":null,"password":null,"is_sidecar":false})", ""},
      {R"({"url":"u"})", "missing field `is_sidecar` at line 1 column 11", ""},
      {R"({"url":null,"is_sidecar":true})", "invalid type: null, expected a string at line 1 column 11", ""},
      {R"({"url":"a","url":"b","is_sidecar":true})", "duplicate field `url` at line 1 column 17",
       R"(ok {"url":"b","username":null,"password":null,"is_sidecar":true})"},
      {R"({"url":"u","is_sidecar":true,"x":1,"x":2})",
       R"(ok {"url":"u","username":null,"password":null,"is_sidecar":true})", ""},
      {R"({"url":"u","is_sidecar":true,"x"})", "expected `:` at line 1 column 33",
       "unparsable: expected `:` at line 1 column 33"},
      {"7", "invalid type: integer `7`, expected struct ServerReadyData at line 1 column 1", ""},
      {R"("x")", "invalid type: string \"x\", expected struct ServerReadyData at line 1 column 3", ""},
  });
}

TEST(Records, ValuePathReadsKeysInByteOrder) {
  // Both keys are of the wrong kind: the parsed value reports the one that sorts first, the text the
  // one that comes first.
  EXPECT_EQ(value<ServerReadyData>(R"({"url":1,"is_sidecar":"no"})"),
            "invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(text<ServerReadyData>(R"({"url":1,"is_sidecar":"no"})"),
            "invalid type: integer `1`, expected a string at line 1 column 8");
  // Missing keys are reported in declaration order.
  EXPECT_EQ(value<ServerReadyData>("{}"), "missing field `url`");
}

TEST(Records, DenyUnknownFields) {
  check_cases<ComputerHistoryPreferences>({
      {R"({"enabled":true,"allowedApps":["a"],"consentRevision":1,"retentionDays":30})",
       R"(ok {"enabled":true,"allowedApps":["a"],"consentRevision":1,"retentionDays":30})", ""},
      {R"({"enabled":true,"bogus":1})",
       "unknown field `bogus`, expected one of `enabled`, `allowedApps`, `consentRevision`, `retentionDays` "
       "at "
       "line 1 column 24",
       ""},
      {R"({"Enabled":true})",
       "unknown field `Enabled`, expected one of `enabled`, `allowedApps`, `consentRevision`, "
       "`retentionDays` at "
       "line 1 column 11",
       ""},
  });
  check_cases<Ready>({
      {R"({"port":1,"x":2})", "unknown field `x`, expected `port` at line 1 column 14", ""},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13", ""},
  });
}

TEST(Records, TypeLevelDefaults) {
  check_cases<ComputerPreferences>({
      {"{}",
       R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})",
       ""},
      {R"({"allowedApps":null})", "invalid type: null, expected a sequence at line 1 column 19", ""},
      {"[]",
       R"(ok {"controlEnabled":false,"lockedUseEnabled":false,"appshotsEnabled":false,"allowedApps":[],"allApps":false,"consentRevision":0})",
       ""},
      {R"([true,false,true,["x"]])",
       R"(ok {"controlEnabled":true,"lockedUseEnabled":false,"appshotsEnabled":true,"allowedApps":["x"],"allApps":false,"consentRevision":0})",
       ""},
  });
}

TEST(Records, ArrayForm) {
  check_cases<ServerReadyData>({
      {R"(["u",null,"p",true])", R"(ok {"url":"u","username":null,"password":"p","is_sidecar":true})", ""},
      // Nullable keys are still required in the array form.
      {R"(["u",null,"p"])",
       "invalid length 3, expected struct ServerReadyData with 4 elements at line 1 column 14", ""},
      {R"(["u",null,"p",true,1])", "invalid length 5, expected fewer elements in array at line 1 column 21",
       ""},
      {R"([])", "invalid length 0, expected struct ServerReadyData with 4 elements at line 1 column 2", ""},
  });
  check_cases<WslConfig>({
      {"[true]", R"(ok {"enabled":true})", ""},
      {"[]", "invalid length 0, expected struct WslConfig with 1 element at line 1 column 2", ""},
      {"[true,false]", "invalid length 2, expected fewer elements in array at line 1 column 12", ""},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 26",
       R"(ok {"enabled":false})"},
  });
  // A defaulted tail may be left off; a required key may not.
  check_cases<ComputerMenuUpdate>({
      {R"(["t",null,null,5])", R"(ok {"taskID":"t","title":null,"capturedAt":5,"fresh":false,"tags":[]})",
       ""},
      {R"(["t",null,null,5,true,["a"]])",
       R"(ok {"taskID":"t","title":null,"capturedAt":5,"fresh":true,"tags":["a"]})", ""},
      {R"(["t",null,null])",
       "invalid length 3, expected struct ComputerMenuUpdate with 6 elements at line 1 column 15", ""},
  });
}

TEST(Records, RenamesSkipsAndNullables) {
  check_cases<ComputerMenuUpdate>({
      {R"({"taskID":"t","capturedAt":1})",
       R"(ok {"taskID":"t","title":null,"capturedAt":1,"fresh":false,"tags":[]})", ""},
      {R"({"taskID":"t","capturedAt":1,"detail":"d","title":"x"})",
       R"(ok {"taskID":"t","title":"x","detail":"d","capturedAt":1,"fresh":false,"tags":[]})", ""},
      {R"({"taskId":"t","capturedAt":1})",
       "unknown field `taskId`, expected one of `taskID`, `title`, `detail`, `capturedAt`, `fresh`, `tags` "
       "at line 1 "
       "column 10",
       ""},
      {R"({"taskID":"t","capturedAt":1,"fresh":null})",
       "invalid type: null, expected a boolean at line 1 column 41", ""},
  });
}

TEST(Records, UnitRecord) {
  check_cases<LoadingWindowComplete>({
      {"null", "ok null", ""},
      {"{}", "invalid type: map, expected unit struct LoadingWindowComplete at line 1 column 1", ""},
      {"[]", "invalid type: sequence, expected unit struct LoadingWindowComplete at line 1 column 1", ""},
  });
}

TEST(Integers, WidthsAndKinds) {
  check_cases<std::uint16_t>({
      {"65535", "ok 65535", ""},
      {"0", "ok 0", ""},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5", ""},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2", ""},
      // Neither fraction nor exponent: an integer, whatever its sign. (A parsed value holds it as the
      // untyped reader does, as -0.0.)
      {"-0", "ok 0", "invalid type: floating point `-0.0`, expected u16"},
      {"1.0", "invalid type: floating point `1.0`, expected u16 at line 1 column 3", ""},
      {"1e2", "invalid type: floating point `100.0`, expected u16 at line 1 column 3", ""},
      {"null", "invalid type: null, expected u16 at line 1 column 4", ""},
  });
  check_cases<std::uint64_t>({
      {"18446744073709551615", "ok 18446744073709551615", ""},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20", ""},
  });
  check_cases<std::int32_t>({
      {"-2147483648", "ok -2147483648", ""},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10", ""},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11", ""},
      {"-0", "ok 0", "invalid type: floating point `-0.0`, expected i32"},
  });
  check_cases<std::int64_t>({
      {"-9223372036854775808", "ok -9223372036854775808", ""},
      {"9223372036854775807", "ok 9223372036854775807", ""},
  });
  check_cases<double>({
      {"3", "ok 3.0", ""},
      {"-0", "ok -0.0", ""},
      {"1e400", "number out of range at line 1 column 5",
       "unparsable: number out of range at line 1 column 5"},
      {"\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3", ""},
  });
}

TEST(Enums, StringsAndOneKeyMaps) {
  check_cases<WslPathMode>({
      {R"("windows")", R"(ok "windows")", ""},
      {R"("Windows")", "unknown variant `Windows`, expected `windows` or `linux` at line 1 column 9", ""},
      {R"({"windows":null})", R"(ok "windows")", ""},
      {R"({"windows":1})", "invalid type: integer `1`, expected unit at line 1 column 12", ""},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 1", ""},
      {R"({"windows":null,"linux":null})",
       "invalid value: map, expected map with a single key at line 1 column 1", ""},
      {"7", "invalid type: integer `7`, expected string or map at line 1 column 1", ""},
  });
  check_cases<LyceoPlanVendor>({
      {R"("kimi-code-intl")", R"(ok "kimi-code-intl")", ""},
      {R"("x")", "unknown variant `x`, expected `kimi-code-intl` or `zhipu` at line 1 column 3", ""},
  });
}

TEST(Enums, ValueOutsideTheListIsAnEncodingError) {
  const auto stray = static_cast<WslPathMode>(7);
  EXPECT_THROW((void)wire::to_json(stray), wire::EncodeError);
  EXPECT_THROW((void)wire::to_value(stray), wire::EncodeError);
  // Inside a record or a list the whole encoding fails, never writing a null that cannot be read back.
  EXPECT_THROW((void)wire::to_json(std::vector<WslPathMode>{WslPathMode::Linux, stray}), wire::EncodeError);
  try {
    (void)wire::to_json(stray);
  } catch (const wire::EncodeError& e) {
    EXPECT_STREQ(e.what(), "a value outside the variants of enum WslPathMode cannot be encoded");
  }
  EXPECT_EQ(wire::to_json(WslPathMode::Linux), R"("linux")");
}

TEST(Strings, InvalidUtf8IsWrittenAsReplacementCharacters) {
  struct Case {
    std::string_view raw;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {"ok \xff end", "\"ok \xEF\xBF\xBD end\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated at the end
      {"\xE2\x82(", "\"\xEF\xBF\xBD(\""},                            // a maximal subpart is one replacement
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
      {"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},            // overlong, then an escape
      {"\xC3\xA9", "\"\xC3\xA9\""},                                  // valid text is untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.raw)));
    const std::string raw(c.raw);
    EXPECT_EQ(wire::to_json(raw), c.written);
    EXPECT_EQ(wire::write(boost::json::value(raw)), c.written);
    std::string appended;
    wire::append_string(appended, raw);
    EXPECT_EQ(appended, c.written);
  }
  // A settings record saved with such a string reads back at the next start.
  ServerReadyData saved{.url = "http://a/\xfe", .is_sidecar = true};
  const auto text = wire::to_json(saved);
  auto read = wire::from_json<ServerReadyData>(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->url, "http://a/\xEF\xBF\xBD");
}

TEST(SizeHint, ALargeValueDoesNotInflateTheNextOne) {
  const std::vector<std::string> big(1000, std::string(1000, 'x'));
  const std::string big_text = wire::to_json(big);
  ASSERT_EQ(big_text.size(), 1000u * 1003 + 1);
  const std::vector<std::string> small{"a"};
  const std::string small_text = wire::to_json(small);
  EXPECT_EQ(small_text, R"(["a"])");
  EXPECT_LE(small_text.capacity(), 8u * 1024);
  std::string appended = "prefix:";
  wire::append_json(appended, small);
  EXPECT_EQ(appended, R"(prefix:["a"])");
  EXPECT_LE(appended.capacity(), 8u * 1024);
  // The large value still encodes whole after the small one.
  EXPECT_EQ(wire::to_json(big), big_text);
}

TEST(Unions, InternallyTagged) {
  check_cases<ComputerAction>({
      {R"({"type":"open"})", R"(ok {"type":"open"})", ""},
      {R"({"whatever":[1],"type":"open"})", R"(ok {"type":"open"})", ""},
      {R"({"elementId":3,"type":"perform","snapshotId":"s","action":"press"})",
       R"(ok {"type":"perform","snapshotId":"s","elementId":3,"action":"press"})", ""},
      {R"({"type":"perform","snapshotId":"s","elementId":3,"action":"press","x":1})",
       "unknown field `x`, expected one of `snapshotId`, `elementId`, `action` at line 1 column 70", ""},
      {R"({"type":"move","x":1,"y":2})", R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})", ""},
      {R"({"type":"move","x":1,"y":2,"durationMs":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 42", ""},
      {R"({"x":1})", "missing field `type` at line 1 column 7", ""},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", ""},
      {R"({"type":"fly"})",
       "unknown variant `fly`, expected one of `open`, `perform`, `move`, `type` at line 1 column 13", ""},
      {R"({"type":"open","type":"open"})", "duplicate field `type` at line 1 column 22",
       R"(ok {"type":"open"})"},
      {R"(["type","hello"])", R"(ok {"type":"type","text":"hello"})", ""},
      {R"(["move",1,2,null])", R"(ok {"type":"move","x":1.0,"y":2.0,"durationMs":null})", ""},
      {R"(["move",1,2])",
       "invalid length 2, expected struct variant ComputerAction::Move with 3 elements at line 1 "
       "column 12",
       ""},
      {R"(["open"])", R"(ok {"type":"open"})", ""},
      {R"(["open",1])", "invalid length 2, expected fewer elements in array at line 1 column 10", ""},
      {"[]", "missing field `type` at line 1 column 2", ""},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum ComputerAction at line 1 column 4", ""},
  });
}

TEST(Unions, TagPhaseEncoding) {
  EXPECT_EQ(wire::to_json(InitStep{ServerWaiting{}}), R"({"phase":"server_waiting"})");
  EXPECT_EQ(
      wire::to_json(InitStep{ServerConnecting{{"http://127.0.0.1:1", std::nullopt, "p", true}}}),
      R"({"phase":"server_connecting","connection":{"url":"http://127.0.0.1:1","username":null,"password":"p","is_sidecar":true}})");
  EXPECT_EQ(wire::to_json(InitStep{Done{}}), R"({"phase":"done"})");
}

TEST(Unions, AdjacentlyTagged) {
  check_cases<SqliteMigrationProgress>({
      {R"({"type":"InProgress","value":7})", R"(ok {"type":"InProgress","value":7})", ""},
      {R"({"value":7,"other":[],"type":"InProgress"})", R"(ok {"type":"InProgress","value":7})", ""},
      {R"({"type":"Done"})", R"(ok {"type":"Done"})", ""},
      {R"({"type":"Done","value":null})", R"(ok {"type":"Done"})", ""},
      {R"({"type":"Done","value":3})", "invalid type: integer `3`, expected unit at line 1 column 24", ""},
      {R"({"type":"InProgress"})", "missing field `value` at line 1 column 21", ""},
      {R"({"type":"InProgress","value":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 32", ""},
      {R"({"type":"InProgress","value":1,"value":2})", "duplicate field `value` at line 1 column 39",
       R"(ok {"type":"InProgress","value":2})"},
      {R"({"type":"Finished"})",
       "unknown variant `Finished`, expected `InProgress` or `Done` at line 1 column 18", ""},
      {R"({"value":1})", "missing field `type` at line 1 column 11", ""},
      {R"(["InProgress",9])", R"(ok {"type":"InProgress","value":9})", ""},
      {R"(["Done"])", R"(ok {"type":"Done"})", ""},
      {R"(["InProgress"])",
       "invalid length 1, expected adjacently tagged enum SqliteMigrationProgress at line 1 column 14", ""},
      {R"(["InProgress",1,2])", "invalid length 3, expected fewer elements in array at line 1 column 18", ""},
      {"null",
       "invalid type: null, expected adjacently tagged enum SqliteMigrationProgress at line 1 column 4", ""},
  });
}

TEST(Kinds, AnyValueBytesAndCustom) {
  const std::string token = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  const std::string good = R"({"result":{"b":1,"a":[true,null]},"error":null,"token":)" + token +
                           R"(,"dx":-3,"scale":0.5,"epoch":9007199254740991,"modes":["linux"]})";
  check_cases<EvalPayload>({
      {good,
       R"(ok {"id":"","result":{"a":[true,null],"b":1},"error":null,"token":)" + token +
           R"(,"dx":-3,"scale":0.5,"epoch":9007199254740991,"modes":["linux"]})",
       ""},
  });
  auto with = [&](std::string_view key, std::string_view v) {
    boost::json::value parsed = *wire::parse(good);
    parsed.as_object()[key] = *wire::parse(v);
    return wire::write(parsed);
  };
  EXPECT_EQ(value<EvalPayload>(with("epoch", "9007199254740992")),
            "Computer control epoch must be a safe integer");
  EXPECT_EQ(text<EvalPayload>(with("epoch", "9007199254740992")),
            "Computer control epoch must be a safe integer at line 1 column 33");
  EXPECT_EQ(value<EvalPayload>(with("epoch", "1.5")), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value<EvalPayload>(with("token", "[1,2]")), "invalid length 2, expected an array of length 16");
  EXPECT_EQ(value<EvalPayload>(with("token", "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]")),
            "invalid length 17, expected an array of length 16");
  EXPECT_EQ(value<EvalPayload>(with("token", "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]")),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(value<EvalPayload>(with("modes", "[\"linux\",\"mac\"]")),
            "unknown variant `mac`, expected `windows` or `linux`");
}

TEST(Kinds, RecursiveType) {
  const std::string_view json = R"({"name":"a","children":[{"name":"b","children":[{"name":"c"}]}]})";
  EXPECT_EQ(text<TreeNode>(json),
            R"(ok {"name":"a","children":[{"name":"b","children":[{"name":"c","children":[]}]}]})");
}

TEST(Values, ToValueAndPretty) {
  ComputerMenuUpdate u{.task_id = "t", .title = "x", .detail = std::nullopt, .captured_at = 3, .fresh = true};
  boost::json::value v = wire::to_value(u);
  EXPECT_EQ(wire::write(v), R"({"capturedAt":3,"fresh":true,"tags":[],"taskID":"t","title":"x"})");
  auto back = wire::from_value<ComputerMenuUpdate>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(wire::to_json(*back), wire::to_json(u));
  EXPECT_EQ(wire::to_pretty_sorted_json(u),
            "{\n  \"capturedAt\": 3,\n  \"fresh\": true,\n  \"tags\": [],\n  \"taskID\": \"t\",\n  "
            "\"title\": \"x\"\n}");
  EXPECT_EQ(wire::write(wire::to_value(SqliteMigrationProgress{std::uint8_t{4}})),
            R"({"type":"InProgress","value":4})");
  EXPECT_EQ(wire::write(wire::to_value(InitStep{Done{}})), R"({"phase":"done"})");
  EXPECT_EQ(wire::write(wire::to_value(LoadingWindowComplete{})), "null");
}

TEST(Errors, CommandArgumentTexts) {
  auto r = wire::from_value<WslConfig>(*wire::parse(R"({"enabled":1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      wire::errors::invalid_args("config", "set_wsl_config", r.error().message),
      "invalid args `config` for command `set_wsl_config`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(wire::errors::missing_argument("set_wsl_config", "config"),
            "command set_wsl_config missing required key config");
  EXPECT_EQ(wire::errors::bytes_payload("set_wsl_config", "config"),
            "command set_wsl_config expected a value for key config but the IPC call used a bytes payload");
}

}  // namespace
