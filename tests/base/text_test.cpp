#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    std::size_t valid_prefix;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9", 2},           // é
      {"\xE2\x82\xAC", 3},       // €
      {"\xF0\x9F\x98\x80", 4},   // emoji
      {"\xF4\x8F\xBF\xBF", 4},   // U+10FFFF
      {"a\xC0\xAF", 1},          // overlong '/'
      {"a\xE0\x80\xAF", 1},      // overlong three-byte
      {"a\xED\xA0\x80", 1},      // surrogate U+D800
      {"a\xF4\x90\x80\x80", 1},  // above U+10FFFF
      {"ab\xE2\x82", 2},         // truncated at end
      {"\x80", 0},               // lone continuation
      {"ok\xFF", 2},
      {"\0x"s, 2},  // NUL is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8_valid_prefix(c.bytes), c.valid_prefix) << testing::PrintToString(c.bytes);
    EXPECT_EQ(base::utf8_valid(c.bytes), c.valid_prefix == c.bytes.size());
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      // A truncated but well-started sequence is one replacement, not one per byte.
      {"a\xE2\x82"
       "b",
       "a" + fffd + "b"},
      {"\xF0\x9F\x98", fffd},
      // Bytes that can never start a sequence are replaced one by one.
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\x80\x80", fffd + fffd},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + fffd + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(base::utf8_valid(base::utf8_lossy(c.in)));
  }
}

TEST(Utf8, AppendAndDecodeRoundTrip) {
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    base::utf8_append(s, cp);
    auto d = base::utf8_decode_one(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code_point, cp);
    EXPECT_EQ(d->length, s.size());
  }
  std::string surrogate;
  base::utf8_append(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  std::string s =
      "ab\xE2\x82\xAC"
      "c";  // a b € c
  EXPECT_EQ(base::utf8_truncate(s, 10), s);
  EXPECT_EQ(base::utf8_truncate(s, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(base::utf8_truncate(s, 4), "ab");
  EXPECT_EQ(base::utf8_truncate(s, 2), "ab");
  EXPECT_EQ(base::utf8_truncate(s, 0), "");
  EXPECT_EQ(base::utf8_length(s), 4u);
}

TEST(Utf16, UnitsOfUtf8Text) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},                      // é t é
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 5},  // a é € and 😀, a surrogate pair
      {"\xEF\xBF\xBF\xF0\x90\x80\x80", 3},           // U+FFFF is one unit, U+10000 two
      {"a\xff"
       "b",
       3},              // an invalid byte is one unit
      {"\xE2\x82", 2},  // so is each byte of a cut sequence
      {"\xC0\xAF", 2},  // and of an overlong form
      {"ab\0cd"s, 5},   // a NUL is a character like another: the whole text counts
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::utf16_length(c.text), c.units) << testing::PrintToString(c.text);
}

TEST(Utf16, PrefixesNeverSplitACharacter) {
  struct Case {
    std::string text;
    std::size_t units;
    std::string prefix;
  };
  const Case cases[] = {
      {"ab\xF0\x9F\x98\x80", 4, "ab\xF0\x9F\x98\x80"},
      {"ab\xF0\x9F\x98\x80", 3, "ab"},  // the pair does not fit
      {"ab\xF0\x9F\x98\x80", 0, ""},
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},
      {"a\xffz", 2, "a\xff"},
      {"ab\0cd"s, 4, "ab\0c"s},
      {"abc", 10, "abc"},
  };
  for (const auto& c : cases) {
    const auto prefix = base::utf16_prefix(c.text, c.units);
    EXPECT_EQ(prefix, c.prefix) << testing::PrintToString(c.text) << " in " << c.units;
    EXPECT_LE(base::utf16_length(prefix), c.units);
  }
}

TEST(WhiteSpace, TrimByTheUnicodeProperty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\r\v\f a b \t", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                                  // no-break space
      {"\xE3\x80\x80x\xE2\x80\x83", "x"},                          // ideographic space, em space
      {"\xC2\x85x\xE2\x80\xA8", "x"},                              // next line, line separator
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // BOM is not white space
      {" \xFF ", "\xFF"},  // invalid bytes stop the trim, not crash it
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::trim(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_EQ(base::trim_start("  a "), "a ");
  EXPECT_EQ(base::trim_end("  a "), "  a");
}

TEST(WhiteSpace, PropertyHasTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x3000; ++c)
    count += base::is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(AsciiCase, CaseInsensitiveOnlyForAscii) {
  EXPECT_TRUE(base::ascii_iequals("LocalHost", "localhost"));
  EXPECT_FALSE(base::ascii_iequals("localhost", "localhost."));
  EXPECT_FALSE(base::ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É vs é: not folded
  EXPECT_EQ(base::ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(base::ascii_upper("abc"), "ABC");
  EXPECT_TRUE(base::starts_with_ascii_icase("Bearer xyz", "bearer "));
}

TEST(NameCase, FieldAndVariantRules) {
  using base::CaseRule;
  struct Field {
    const char* name;
    CaseRule rule;
    const char* out;
  } fields[] = {
      {"snapshot_id", CaseRule::camel, "snapshotId"},
      {"is_sidecar", CaseRule::none, "is_sidecar"},
      {"duration_ms", CaseRule::pascal, "DurationMs"},
      {"duration_ms", CaseRule::kebab, "duration-ms"},
      {"duration_ms", CaseRule::screaming_snake, "DURATION_MS"},
      {"x", CaseRule::camel, "x"},
  };
  for (const auto& f : fields)
    EXPECT_EQ(base::rename_field(f.name, f.rule), f.out) << f.name;
  struct Variant {
    const char* name;
    CaseRule rule;
    const char* out;
  } variants[] = {
      {"SignedOut", CaseRule::camel, "signedOut"},
      {"OpenAiCompatible", CaseRule::kebab, "open-ai-compatible"},
      {"ServerWaiting", CaseRule::snake, "server_waiting"},
      {"TermsRequired", CaseRule::screaming_snake, "TERMS_REQUIRED"},
      {"Ready", CaseRule::lower, "ready"},
      {"Ready", CaseRule::none, "Ready"},
  };
  for (const auto& v : variants)
    EXPECT_EQ(base::rename_variant(v.name, v.rule), v.out) << v.name;
}

}  // namespace
