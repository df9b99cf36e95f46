// The rules that what a student types passes before it reaches the account service.

#include <gtest/gtest.h>

#include <string>

#include "gateway/account_input.hpp"
#include "gateway/credential.hpp"

namespace {

namespace account = lyceo_gateway::account;
using Kind = account::SignInIdentifier::Kind;

// Each row: the text, and the canonical result or none when the rule refuses it.
using Row = std::pair<std::string, std::optional<std::string>>;

template <class Rule>
void expect_rows(Rule rule, const std::vector<Row>& rows, std::uint8_t error) {
  for (const auto& [given, expected] : rows) {
    auto got = rule(given);
    if (expected) {
      ASSERT_TRUE(got.has_value()) << "[" << given << "]";
      EXPECT_EQ(*got, *expected) << "[" << given << "]";
    } else {
      ASSERT_FALSE(got.has_value()) << "[" << given << "] gave " << *got;
      EXPECT_EQ(got.error(), error) << "[" << given << "]";
    }
  }
}

TEST(AccountInput, UsernamesAreTrimmedLowerCasedAndRestricted) {
  expect_rows(account::normalize_username,
              {
                  {"  Alice_01 ", "alice_01"},
                  {"\xe3\x80\x80"
                   "bob\xc2\xa0",
                   "bob"},  // U+3000 and U+00A0 are trimmed too
                  {"abc", "abc"},
                  {"0_start", "0_start"},
                  {std::string(24, 'z'), std::string(24, 'z')},
                  {"", std::nullopt},
                  {"   ", std::nullopt},
                  {"_alice", std::nullopt},
                  {"al", std::nullopt},
                  {std::string(25, 'z'), std::nullopt},
                  {"al\xc3\xa9x", std::nullopt},  // é
                  {"ali-ce", std::nullopt},
                  {"ali ce", std::nullopt},
                  {"ali.ce", std::nullopt},
              },
              account::kInvalidInput);
}

TEST(AccountInput, AStoredNameIsKeptOnlyWhenItIsAlreadyCanonical) {
  // The remembered name and the credential reply are checked this way.
  for (std::string_view stored : {"Alice_01", " alice_01", "alice_01"}) {
    auto canonical = account::normalize_username(stored);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(*canonical == stored, stored == "alice_01") << stored;
  }
}

TEST(AccountInput, EmailsAreTrimmedAndLowerCasedByTheUnicodeMapping) {
  const std::string local_320 = std::string(314, 'a') + "@b.com";  // 320 bytes
  const std::string local_321 = std::string(315, 'a') + "@b.com";
  // U+0130 takes two bytes and lower-cases to three: the limit applies to the lower-cased text.
  const std::string grows_past = "\xc4\xb0" + std::string(312, 'a') + "@b.com";  // 320 -> 321
  const std::string grows_to = "\xc4\xb0" + std::string(311, 'a') + "@b.com";    // 319 -> 320
  const std::string grows_to_lower = "i\xcc\x87" + std::string(311, 'a') + "@b.com";
  expect_rows(
      account::normalize_email,
      {
          {"  Alice.Smith@Example.COM\t", "alice.smith@example.com"},
          {"\xc3\x89LODIE@EXAMPLE.FR", "\xc3\xa9lodie@example.fr"},  // É -> é
          {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91@x.gr", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1@x.gr"},
          {"a@.b", "a@.b"},
          {"a@b.", "a@b."},
          {"\"odd\"!#@host.name", "\"odd\"!#@host.name"},
          {local_320, local_320},
          {grows_to, grows_to_lower},
          {local_321, std::nullopt},
          {grows_past, std::nullopt},
          {"ali ce@example.com", std::nullopt},
          {"alice @example.com", std::nullopt},
          {"alice@exa\xc2\xa0mple.com", std::nullopt},  // NBSP inside
          {"alice@exa\x01mple.com", std::nullopt},
          {"alice@exa\xc2\x85mple.com", std::nullopt},  // U+0085 inside
          {"@example.com", std::nullopt},
          {"alice@example", std::nullopt},
          {"alice@", std::nullopt},
          {"alice", std::nullopt},
          {"a@b@c.com", std::nullopt},
          {"alice@\xff.com", std::nullopt},
      },
      account::kInvalidInput);
}

TEST(AccountInput, TheSignInFieldIsAnEmailWhenItHoldsAnAtSign) {
  auto name = account::parse_sign_in_identifier("  Alice_01  ");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, (account::SignInIdentifier{Kind::username, "alice_01"}));

  auto email = account::parse_sign_in_identifier(" Alice@Example.com ");
  ASSERT_TRUE(email.has_value());
  EXPECT_EQ(*email, (account::SignInIdentifier{Kind::email, "alice@example.com"}));

  // "alice_01@" would be a valid name without its at sign, but it is read as an address.
  for (std::string_view refused : {"alice_01@", "@alice_01", "al", "", "bad name"}) {
    auto got = account::parse_sign_in_identifier(refused);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_EQ(got.error(), account::kInvalidInput) << refused;
  }
}

TEST(AccountInput, PasswordsAreCountedInCharactersAndNeverChanged) {
  std::string a128, a129;
  for (int i = 0; i < 128; ++i)
    a128 += "\xc3\xa4";  // ä: 256 bytes, 128 characters
  a129 = a128 + "\xc3\xa4";
  struct Case {
    std::string password;
    bool sign_in;
    bool new_password;
  };
  const Case cases[] = {
      {"x", true, false},
      {"", false, false},
      {"1234567", true, false},
      {"12345678", true, true},
      {" spaces ", true, true},
      {a128, true, true},
      {a129, false, false},
      {std::string(128, 'p'), true, true},
      {std::string(129, 'p'), false, false},
  };
  for (const auto& c : cases) {
    auto sign_in = account::check_password(c.password);
    EXPECT_EQ(sign_in.has_value(), c.sign_in) << c.password.size();
    if (!sign_in) {
      EXPECT_EQ(sign_in.error(), account::kInvalidInput);
    }
    auto fresh = account::check_new_password(c.password);
    EXPECT_EQ(fresh.has_value(), c.new_password) << c.password.size();
    if (!fresh) {
      EXPECT_EQ(fresh.error(), account::kPasswordRejected);
    }
  }
}

TEST(AccountInput, InviteCodesLoseOneHyphenAndUseTheirAlphabet) {
  expect_rows(account::normalize_invite_code,
              {
                  {"abcd-efgh", "ABCDEFGH"},
                  {" k7m2qx ", "K7M2QX"},
                  {"-K7M2QX", "K7M2QX"},
                  {"ZZ9988", "ZZ9988"},
                  {"ab-cd-ef", std::nullopt},  // the second hyphen stays
                  {"ABCDEFG", std::nullopt},
                  {"ABCDE", std::nullopt},
                  {"ABCDEFGHJ", std::nullopt},
                  {"ABCDEI", std::nullopt},
                  {"ABCDEO", std::nullopt},
                  {"ABCDE0", std::nullopt},
                  {"ABCDE1", std::nullopt},
                  {"ABC DEF", std::nullopt},
                  {"", std::nullopt},
              },
              account::kInviteInvalid);
}

TEST(AccountInput, EmailCodesAreSixAsciiDigits) {
  expect_rows(account::check_email_code,
              {
                  {" 012345\n", "012345"},
                  {"999999", "999999"},
                  {"12345", std::nullopt},
                  {"1234567", std::nullopt},
                  {"12 345", std::nullopt},
                  {"12345a", std::nullopt},
                  // full-width digits one to six
                  {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", std::nullopt},
              },
              account::kEmailCodeInvalid);
}

}  // namespace
