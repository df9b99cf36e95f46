// The untyped reader and the writers: syntax, limits, string escaping and the number layout.

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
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

// Integers take eight digits at a time while they fit; the kinds and the overflow into a double hold
// at every width.
TEST(Reader, IntegersAtEveryWidth) {
  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {"[12345678]", "ok [12345678]"},
      {"[1234567890123456]", "ok [1234567890123456]"},
      {"[9999999999999999999]", "ok [9999999999999999999]"},
      {"[18446744073709551615]", "ok [18446744073709551615]"},
      {"[18446744073709551616]", "ok [1.8446744073709552e19]"},
      {"[123456789012345678901234]", "ok [1.2345678901234569e23]"},
      {"[-9223372036854775808]", "ok [-9223372036854775808]"},
      {"[-9223372036854775809]", "ok [-9.223372036854776e18]"},
      {"[1234567a]", "expected `,` or `]` at line 1 column 9"},
      {"[12345678:]", "expected `,` or `]` at line 1 column 10"},
      {"[0123]", "expected `,` or `]` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_result(c.text), c.result);
  }
  auto v = wire::parse("[18446744073709551615,9223372036854775807,-1]");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->as_array()[0].is_uint64());
  EXPECT_TRUE(v->as_array()[1].is_int64());
  EXPECT_EQ(v->as_array()[1].as_int64(), INT64_MAX);
}

// Short decimals are read with one exact multiplication or division; every decimal must still read as
// the correctly rounded double, the one the C library's conversion gives.
TEST(Reader, DecimalsReadAsTheFullConversionDoes) {
  std::mt19937_64 rng(11);
  std::vector<std::string> texts = {"0.0",
                                    "-0.0",
                                    "0e5",
                                    "-0e-5",
                                    "1e22",
                                    "1e23",
                                    "9007199254740993.0",
                                    "9007199254740992e0",
                                    "4.35",
                                    "0.000001",
                                    "1.7976931348623157e308",
                                    "5e-324",
                                    "2.2250738585072014e-308",
                                    "123456789012345678.9",
                                    "1E+2"};
  for (int i = 0; i < 100000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 20);
    std::string mantissa;
    for (int d = 0; d < digits; ++d)
      mantissa += static_cast<char>('0' + rng() % 10);
    mantissa.erase(0, std::min(mantissa.find_first_not_of('0'), mantissa.size() - 1));
    std::string text = rng() % 4 == 0 ? "-" : "";
    const std::size_t point = rng() % (mantissa.size() + 1);
    if (rng() % 5 == 0) {
      text.append("0.").append(rng() % 8, '0').append(mantissa);
    } else if (point == 0 || point == mantissa.size()) {
      text.append(mantissa).append(".0");
    } else {
      text.append(mantissa, 0, point).append(".").append(mantissa, point);
    }
    if (rng() % 2) {
      text += 'e';
      text += std::to_string(static_cast<int>(rng() % 61) - 30);
    }
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    auto v = wire::parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_TRUE(v->is_double()) << text;
    const double expect = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(v->as_double(), expect) << text;
    ASSERT_EQ(std::signbit(v->as_double()), std::signbit(expect)) << text;
    auto typed = wire::from_json<double>(text);
    ASSERT_TRUE(typed) << text;
    ASSERT_EQ(*typed, expect) << text;
  }
}

// Strings are scanned eight bytes at a time: a byte that ends the plain run is found, and a fault
// placed, wherever it stands in the word.
TEST(Reader, StringBytesAtEveryOffset) {
  for (std::size_t k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string run(k, 'a');
    const std::string col = " at line 1 column " + std::to_string(k + 3);
    EXPECT_EQ(parse_result("[\"" + run + "\"]"), "ok [\"" + run + "\"]");
    EXPECT_EQ(parse_result("[\"" + run + "\x7f\"]"), "ok [\"" + run + "\x7f\"]");
    EXPECT_EQ(parse_result("[\"" + run + "\\n" + run + "\"]"), "ok [\"" + run + "\\n" + run + "\"]");
    EXPECT_EQ(parse_result("[\"" + run + "\xC3\xA9" + run + "\"]"),
              "ok [\"" + run + "\xC3\xA9" + run + "\"]");
    EXPECT_EQ(parse_result("[\"" + run + "\x1f" + run + "\"]"),
              "control character (\\u0000-\\u001F) found while parsing a string" + col);
    EXPECT_EQ(parse_result("[\"" + run + "\xC3(" + run + "\"]"), "invalid unicode code point" + col);
    EXPECT_EQ(parse_result("[\"" + run),
              "EOF while parsing a string at line 1 column " + std::to_string(k + 2));
    EXPECT_EQ(parse_result("{\"" + run + "\":1,\"" + run + "\":2}").substr(0, 15), "duplicate field");
  }
}

// Texts from 16 KiB up are built in an arena. The value must be the one the text describes, keep
// every strict rule, and behave as any other value afterwards: parts moved out live on without the
// rest, and changes and copies (from several threads at once) allocate as usual.
TEST(Reader, LargeTexts) {
  std::string big = "[";
  for (int i = 0; i < 400; ++i) {
    if (i)
      big += ",";
    big += R"({"id":"record-number-)" + std::to_string(i) + R"(-with-a-long-name","n":)" +
           std::to_string(i * 7919) + R"(,"x":)" + std::to_string(i) +
           R"(.25,"tags":["alpha","beta \"q\""],)" +
           R"("nested":{"deep":[null,true,false,{"k\u00e9y":"v"}]}})";
  }
  big += "]";
  ASSERT_GT(big.size(), 32u * 1024);
  auto v = wire::parse(big);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, boost::json::parse(big));
  EXPECT_EQ(wire::write(*wire::parse(wire::write(*v))), wire::write(*v));

  std::string dup = big;
  dup.insert(dup.size() - 2, R"(,"n":1)");
  auto refused = wire::parse(dup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.substr(0, 19), "duplicate field `n`");
  std::string broken = big;
  broken.insert(broken.size() - 3, ",");
  auto bad = wire::parse(broken, {.duplicates = wire::Duplicates::last_wins});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "trailing comma at line 1 column " + std::to_string(broken.size() - 2));
  EXPECT_EQ(wire::parse(broken).error().message, bad.error().message);

  boost::json::value part = std::move(v->as_array()[7]);
  v->as_array().clear();
  v = wire::parse("[]");
  ASSERT_TRUE(part.is_object());
  EXPECT_TRUE(part.as_object()["id"] == "record-number-7-with-a-long-name");
  for (int i = 0; i < 200; ++i)
    part.as_object()["id"] = std::string(100 + i, 'z');
  EXPECT_EQ(part.as_object()["id"].as_string().size(), 299u);

  auto shared = wire::parse(big);
  ASSERT_TRUE(shared);
  const boost::json::value& readonly = *shared;
  std::vector<std::thread> threads;
  std::vector<std::string> written(4);
  for (std::size_t t = 0; t < written.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        boost::json::value copy = readonly.as_array()[t];
        copy.as_object()["extra"] = std::string(64, static_cast<char>('a' + t));
        written[t] = wire::write(copy);
      }
    });
  for (auto& th : threads)
    th.join();
  for (std::size_t t = 0; t < written.size(); ++t)
    EXPECT_NE(written[t].find(std::string(64, static_cast<char>('a' + t))), std::string::npos);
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
