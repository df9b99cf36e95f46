// The untyped reader and the writers: syntax, limits, string escaping and the number layout.

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "wire/fixtures.hpp"
#include "wire/json.hpp"

namespace {

std::string parse_result(std::string_view text, wire::ParseOptions o = {}) {
  auto v = wire::parse(text, o);
  if (!v)
    return v.error().message;
  return "ok " + wire::write(*v);
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Reader, Syntax) {
  struct Case {
    std::string_view input, result;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\" : [1 , 2]}\n ", R"(ok {"a":[1,2]})"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{}\xC2\xA0", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[\n  tru]", "expected ident at line 2 column 6"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\ude00\"", "ok \"\xF0\x9F\x98\x80\""},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(parse_result(c.input), c.result);
  }
  EXPECT_EQ(parse_result("{\"a\":1,\"a\":2}", {.duplicates = wire::Duplicates::last_wins}), R"(ok {"a":2})");
}

// Members keep the text's order; a repeated key is refused where it stands, also deep inside the value,
// spelt with escapes, or ahead of a later fault; with last-wins it keeps its first place.
TEST(Reader, RepeatedKeysAndMemberOrder) {
  struct Case {
    std::string_view input, result;
  };
  const Case cases[] = {
      {R"([{"a":1},{"b":1,"b":2}])", "duplicate field `b` at line 1 column 20"},
      {R"({"a":1,"a":2,})", "duplicate field `a` at line 1 column 11"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 16"},
      {R"({"x":{"y":[{"k":1}],"y":[]}})", "duplicate field `y` at line 1 column 24"},
      {R"({"a":{"k":1},"b":{"k":2}})", R"(ok {"a":{"k":1},"b":{"k":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(parse_result(c.input), c.result);
  }
  auto keys = [](const boost::json::value& v) {
    std::string out;
    for (const auto& kv : v.as_object())
      out += std::string(kv.key()) + "=" + boost::json::serialize(kv.value()) + " ";
    return out;
  };
  auto ordered = wire::parse(R"({"z":1,"a":[true,null],"m":{"y":-0,"b":18446744073709551615}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(keys(*ordered), R"(z=1 a=[true,null] m={"y":-0E0,"b":18446744073709551615} )");
  EXPECT_TRUE(ordered->at("m").at("b").is_uint64());
  auto last = wire::parse(R"({"a":1,"b":2,"a":{"c":3}})", {.duplicates = wire::Duplicates::last_wins});
  ASSERT_TRUE(last);
  EXPECT_EQ(keys(*last), R"(a={"c":3} b=2 )");
}

TEST(Reader, DepthLimit) {
  EXPECT_EQ(parse_result(nested(127)).substr(0, 3), "ok ");
  EXPECT_EQ(parse_result(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Whatever the type being read, and inside a value that the type ignores.
  std::string deep = R"({"url":"u","is_sidecar":true,"x":)" + nested(127) + "}";
  auto r = wire::from_json<fixtures::ServerReadyData>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.substr(0, 24), "recursion limit exceeded");
  deep = R"({"url":"u","is_sidecar":true,"x":)" + nested(126) + "}";
  EXPECT_TRUE(wire::from_json<fixtures::ServerReadyData>(deep));
  auto s = wire::from_json<std::string>(nested(128));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: sequence, expected a string at line 1 column 1");
  EXPECT_EQ(s.error().line, 1u);
}

// A page's request is an envelope around its arguments: the arguments nest as deep as any value, and
// the envelope's level comes on top.
TEST(Reader, RequestsAndArguments) {
  const std::string in_envelope_127 = R"({"args":)" + nested(127) + "}";
  const std::string in_envelope_128 = R"({"args":)" + nested(128) + "}";
  EXPECT_TRUE(wire::parse_request(in_envelope_127));
  auto deep = wire::parse_request(in_envelope_128);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 136");
  EXPECT_TRUE(wire::parse_arguments(nested(127)));
  EXPECT_FALSE(wire::parse_arguments(nested(128)));
  auto last = wire::parse_request(R"({"args":{"a":1,"a":-0},"args":{"b":2}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(wire::write(*last), R"({"args":{"b":2}})");
  EXPECT_EQ(wire::write(*wire::parse_arguments(R"({"a":1,"a":-0})")), R"({"a":-0.0})");
  EXPECT_FALSE(wire::parse_arguments(R"({"w":1e999})"));
}

TEST(Reader, MemberText) {
  const std::string line =
      R"({"op":"emit", "payload" : {"a":1,"a":2} ,"x":{"payload":3},"payload":[ 1 ,"}"]})";
  EXPECT_EQ(wire::member_text(line, "payload"), R"([ 1 ,"}"])") << "the last one, as the parse keeps";
  EXPECT_EQ(wire::member_text(line, "op"), R"("emit")");
  EXPECT_EQ(wire::member_text(R"({"pay\u006coad":{"k":"v"}})", "payload"), R"({"k":"v"})");
  EXPECT_EQ(wire::member_text(line, "missing"), std::nullopt);
  EXPECT_EQ(wire::member_text("[1]", "payload"), std::nullopt);
  EXPECT_EQ(wire::member_text("{\"payload\":", "payload"), std::nullopt);
}

TEST(Reader, NumbersKeepTheirKinds) {
  auto v = wire::parse("[1,-1,18446744073709551615,1.5,1e2,-0]");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_uint64());
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[5].is_double());
  EXPECT_TRUE(std::signbit(a[5].as_double()));
}

TEST(Writer, StringEscaping) {
  std::string out;
  wire::append_string(out, std::string("\x01\t/\x7f\xC3\xA9\"\\\b\f\n\r\x1f", 13));
  EXPECT_EQ(out, "\"\\u0001\\t/\x7f\xC3\xA9\\\"\\\\\\b\\f\\n\\r\\u001f\"");
  EXPECT_EQ(wire::to_json(std::string("\xE2\x80\xA8")), "\"\xE2\x80\xA8\"");
}

TEST(Writer, NumberLayout) {
  struct Case {
    double v;
    std::string_view text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.34, "12.34"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(wire::to_json(c.v), c.text);
    if (std::isfinite(c.v)) {
      auto back = wire::from_json<double>(c.text);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.v);
      EXPECT_EQ(std::signbit(*back), std::signbit(c.v));
    }
  }
  EXPECT_EQ(wire::to_json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(wire::to_json(std::int64_t{INT64_MIN}), "-9223372036854775808");
  EXPECT_EQ(wire::to_json(std::optional<double>{}), "null");
}

// Short decimals take a fast path; it must print the same shortest round-trip digits as the full
// search, which for this range is the shortest fixed notation.
TEST(Writer, ShortDecimalsMatchShortestDigits) {
  std::mt19937_64 rng(7);
  const double scales[] = {10, 100, 1000, 10000, 3, 7, 1e5};
  for (int i = 0; i < 20000; ++i) {
    const double whole = static_cast<double>(rng() % (i % 2 ? 100000 : 100000000000ULL));
    double v = whole / scales[i % 7];
    if (i % 5 == 0)
      v = -v;
    if (v == 0 || std::fabs(v) < 1e-4 || std::fabs(v) >= 1e11)
      continue;
    // The value itself, and its neighbour, which needs all seventeen digits.
    for (double w : {v, std::nextafter(v, 0.0)}) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::fixed);
      std::string expect(buf, r.ptr);
      if (expect.find('.') == std::string::npos)
        expect += ".0";
      ASSERT_EQ(wire::format_double(w), expect) << i;
    }
  }
}

TEST(Writer, UntypedValuesSortKeys) {
  auto v = wire::parse(R"({"b":1,"a":{"z":[],"\u00e9":{},"Z":0.5}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(wire::write(*v), "{\"a\":{\"Z\":0.5,\"z\":[],\"\xC3\xA9\":{}},\"b\":1}");
  EXPECT_EQ(wire::write_pretty_sorted(*v),
            "{\n  \"a\": {\n    \"Z\": 0.5,\n    \"z\": [],\n    \"\xC3\xA9\": {}\n  },\n  \"b\": 1\n}");
}

}  // namespace
