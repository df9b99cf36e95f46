// The Lyceo edition's provider, plan, account-service, status and input types.

#include <gtest/gtest.h>

#include "lyceo/session_inputs.hpp"
#include "lyceo/session_providers.hpp"
#include "lyceo/session_records.hpp"
#include "lyceo/session_status.hpp"
#include "lyceo/system_proxy.hpp"
#include "types/cases.hpp"

namespace {

using namespace types_test;
using namespace lyceo::session;

std::string providers(std::string_view body) {
  auto b = wire::from_json<ProvidersBody>(body);
  if (!b)
    return strip_position(b.error().message);
  std::string out;
  for (auto p : sign_in_providers(*b))
    out += wire::to_json(p);
  return out;
}

TEST(LyceoProviders, SignInProviderList) {
  EXPECT_EQ(providers(R"({"providers":["github","google","github","apple",7,{"google":null}]})"),
            R"("github""google")");
  EXPECT_EQ(providers(R"({"providers":[{"github":null},[],{},{"google":1},null,"google"]})"),
            R"("github""google")");
  EXPECT_EQ(providers(R"({"providers":[]})"), "");
  EXPECT_EQ(providers(R"({"providers":["Google","GITHUB"]})"), "");
  EXPECT_EQ(providers(R"({"providers":["google"],"other":{"x":1}})"), R"("google")");
  EXPECT_EQ(providers(R"([["github"]])"), R"("github")");
  EXPECT_EQ(providers(R"({"providers":null})"), "invalid type: null, expected a sequence");
  EXPECT_EQ(providers(R"({})"), "missing field `providers`");
}

TEST(LyceoProviders, EnumerationsRoundTrip) {
  std::string out;
  for (auto v : {LyceoPlanVendor::OpenaiChatgpt, LyceoPlanVendor::BigmodelCoding, LyceoPlanVendor::ZaiCoding,
                 LyceoPlanVendor::KimiCode, LyceoPlanVendor::KimiCodeIntl}) {
    const std::string s = wire::to_json(v);
    out += s;
    EXPECT_EQ(wire::from_json<LyceoPlanVendor>(s).value(), v);
  }
  EXPECT_EQ(out, R"("openai-chatgpt""bigmodel-coding""zai-coding""kimi-code""kimi-code-intl")");
  EXPECT_EQ(wire::to_json(LyceoProviderProtocol::Openai) + wire::to_json(LyceoProviderProtocol::Anthropic),
            R"("openai""anthropic")");
  EXPECT_EQ(wire::to_json(LyceoProvider::Google) + wire::to_json(LyceoProvider::Github),
            R"("google""github")");
}

TEST(LyceoProviders, CustomProviderInput) {
  const std::string no_plan =
      R"(ok {"id":"p","name":"N","protocol":"openai","baseUrl":"https://x","apiKey":null,"models":[],"plan":null})";
  check_values<LyceoCustomProviderInput>({
      {R"({"id":"p","name":"N","protocol":"openai","baseUrl":"https://x","models":[]})", no_plan},
      {R"({"id":"p","name":"N","protocol":"openai","baseUrl":"https://x","models":[],"plan":null,"extra":1})",
       no_plan},
      {R"({"name":"N","protocol":{"anthropic":null},"baseUrl":"b","models":["m"],"plan":"kimi-code-intl"})",
       R"(ok {"id":null,"name":"N","protocol":"anthropic","baseUrl":"b","apiKey":null,"models":["m"],"plan":"kimi-code-intl"})"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b","models":[],"plan":"kimi_code"})",
       "unknown variant `kimi_code`, expected one of `openai-chatgpt`, `bigmodel-coding`, `zai-coding`, "
       "`kimi-code`, "
       "`kimi-code-intl`"},
      {R"({"name":"N","protocol":"OpenAI","baseUrl":"b","models":[]})",
       "unknown variant `OpenAI`, expected `openai` or `anthropic`"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b","models":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"N","protocol":"openai","baseUrl":"b"})", "missing field `models`"},
      {R"(["p","N","openai","https://x",null,[]])", no_plan},
      {R"(["p","N","openai","https://x",null])",
       "invalid length 5, expected struct LyceoCustomProviderInput with 7 elements"},
      {R"(["p","N","openai","https://x",null,[],null,1])",
       "invalid length 8, expected fewer elements in array"},
  });
}

TEST(LyceoProviders, PlanAndProviderEncoding) {
  LyceoPlanSpec spec{.id = LyceoPlanVendor::ZaiCoding,
                     .name = "Z",
                     .region = "intl",
                     .auth = "apiKey",
                     .endpoints = {{LyceoProviderProtocol::Anthropic, "https://a"}},
                     .docs_url = "https://d",
                     .disclosure_key = "k",
                     .batch_allowed = true};
  EXPECT_EQ(
      wire::to_json(spec),
      R"({"id":"zai-coding","name":"Z","region":"intl","auth":"apiKey","endpoints":[{"protocol":"anthropic","baseUrl":"https://a"}],"usageUrl":null,"docsUrl":"https://d","disclosureKey":"k","batchAllowed":true})");
  LyceoCustomProvider p{.id = "p", .name = "N", .base_url = "b"};
  EXPECT_EQ(
      wire::to_json(p),
      R"({"id":"p","name":"N","protocol":"openai","baseUrl":"b","models":[],"plan":null,"signedIn":false})");
}

TEST(LyceoRecords, AccountServiceReplies) {
  check_cases<Tos>({
      {R"({"version":"3","notes":"x"})", R"(ok {"version":"3"})"},
      {R"({})", "missing field `version`"},
      {R"({"version":3})", "invalid type: integer `3`, expected a string"},
  });
  check_cases<Registered>({
      {R"({"pendingReview":false,"email":"a","domainListed":true,"extra":0})",
       R"(ok {"pendingReview":false,"email":"a","domainListed":true})"},
      {R"({"email":"a","domainListed":true})", "missing field `pendingReview`"},
      {R"({"pendingReview":false,"domainListed":true})", "missing field `email`"},
      {R"({"pendingReview":false,"email":"a"})", "missing field `domainListed`"},
      {R"([true,"a",false])", R"(ok {"pendingReview":true,"email":"a","domainListed":false})"},
  });
  check_cases<ErrorBody>({
      {R"({})", R"(ok {"code":null})"},
      {R"({"code":null})", R"(ok {"code":null})"},
      {R"({"code":"x","message":"y"})", R"(ok {"code":"x"})"},
  });
  check_cases<InvitePerson>({
      {R"({"joinedAt":"t"})", R"(ok {"username":null,"email":null,"joinedAt":"t","disabled":false})"},
      {R"({"username":"u"})", "missing field `joinedAt`"},
      {R"(["u","e","t"])", R"(ok {"username":"u","email":"e","joinedAt":"t","disabled":false})"},
      {R"(["u","e","t",true])", R"(ok {"username":"u","email":"e","joinedAt":"t","disabled":true})"},
      {R"(["u","e"])", "invalid length 2, expected struct InvitePerson with 4 elements"},
  });
  check_cases<InviteGraph>({
      {R"({"invited":[]})", R"(ok {"invitedBy":null,"invited":[]})"},
      {R"({"invitedBy":null,"invited":[null]})", "invalid type: null, expected struct InvitePerson"},
      {R"({"invitedBy":null})", "missing field `invited`"},
  });
  const auto graph =
      wire::from_json<InviteGraph>(R"({"invited":[{"joinedAt":"t","email":"e","disabled":true}]})");
  ASSERT_TRUE(graph);
  EXPECT_EQ(wire::to_json(to_front_end(*graph)),
            R"({"invitedBy":null,"invited":[{"username":null,"email":"e","joinedAt":"t","disabled":true}]})");
  EXPECT_EQ(wire::to_json(LyceoRegistered{.email = "a", .domain_listed = true, .signed_in = true}),
            R"({"email":"a","domainListed":true,"pendingReview":false,"signedIn":true})");

  using lyceo::system_proxy::Input;
  check_cases<Input>({
      {R"({"url":"x"})", R"(ok {"url":"x"})"},
      {R"({"url":"x","port":1})", "unknown field `port`, expected `url`"},
      {R"({})", "missing field `url`"},
  });
}

TEST(LyceoStatusTypes, StatusEventAndRememberedSession) {
  LyceoStatus s;
  EXPECT_EQ(
      wire::to_json(s),
      R"({"phase":"signedOut","username":null,"remembered":false,"rememberAvailable":false,"models":[],"keyExpiresAt":null,"notice":null,"providers":[],"hasPassword":false,"inviteCode":null,"invitesLeft":0,"termsVersion":null})");
  s = {.phase = LyceoPhase::TermsRequired,
       .username = "stu",
       .remembered = true,
       .remember_available = true,
       .models = {"m1"},
       .key_expires_at = "2025-01-01T00:00:00Z",
       .notice = LyceoNotice::PasswordChanged,
       .providers = {LyceoProvider::Google, LyceoProvider::Github},
       .has_password = true,
       .invite_code = "INV",
       .invites_left = 4294967295u,
       .terms_version = "3"};
  const std::string full =
      R"({"phase":"termsRequired","username":"stu","remembered":true,"rememberAvailable":true,"models":["m1"],"keyExpiresAt":"2025-01-01T00:00:00Z","notice":"passwordChanged","providers":["google","github"],"hasPassword":true,"inviteCode":"INV","invitesLeft":4294967295,"termsVersion":"3"})";
  EXPECT_EQ(wire::to_json(s), full);
  EXPECT_EQ(wire::to_json(LyceoSessionChanged{s}), R"({"status":)" + full + "}");

  check_cases<LyceoNotice>({
      {R"("passwordChanged")", R"(ok "passwordChanged")"},
      {R"({"signedOut":null})", R"(ok "signedOut")"},
      {R"("PasswordChanged")",
       "unknown variant `PasswordChanged`, expected one of `sessionExpired`, `signedOut`, "
       "`networkUnavailable`, "
       "`accountDisabled`, `passwordChanged`"},
      {R"(7)", "invalid type: integer `7`, expected string or map"},
  });

  check_cases<Loaded>({
      {R"({"username":"u","token":"t","issued":1})", R"(ok {"username":"u","token":"t"})"},
      {R"({"username":"u"})", "missing field `token`"},
      {R"({"username":"u","token":null})", "invalid type: null, expected a string"},
      {R"("u")", "invalid type: string \"u\", expected struct Loaded"},
  });
  Loaded remembered{"u", "tok"};
  EXPECT_EQ(loaded_secret(std::move(remembered)).expose(), R"({"username":"u","token":"tok"})");
  EXPECT_TRUE(remembered.token.empty());
}

TEST(LyceoInputs, SessionCommandInputs) {
  check_values<LyceoSignInInput>({
      {R"({"username":"u","password":"p","remember":false,"rememberMe":true})",
       R"(ok {"username":"u","password":"p","remember":false})"},
      {R"({"username":"u","password":"p"})", "missing field `remember`"},
      {R"({"username":"u","password":"p","remember":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"username":1,"password":"p","remember":true})", "invalid type: integer `1`, expected a string"},
      {R"(["u","p",true])", R"(ok {"username":"u","password":"p","remember":true})"},
      {R"("u")", "invalid type: string \"u\", expected struct LyceoSignInInput"},
      {R"(null)", "invalid type: null, expected struct LyceoSignInInput"},
      {R"(3)", "invalid type: integer `3`, expected struct LyceoSignInInput"},
  });
  check_values<LyceoOAuthInput>({
      {R"({"provider":"github","remember":true})",
       R"(ok {"provider":"github","remember":true,"invite":null})"},
      {R"({"provider":"github","remember":true,"invite":null})",
       R"(ok {"provider":"github","remember":true,"invite":null})"},
      {R"({"provider":"apple","remember":true})", "unknown variant `apple`, expected `google` or `github`"},
      {R"(["google",false])", "invalid length 2, expected struct LyceoOAuthInput with 3 elements"},
  });
  check_values<LyceoSignUpInput>({
      {R"({"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":false})",
       R"(ok {"inviteCode":"","email":"e","emailCode":"c","password":"p","remember":false,"name":null,"affiliation":null,"field":null,"source":null})"},
      {R"({"email":"e","emailCode":"c","password":"p","remember":false})", "missing field `inviteCode`"},
      {R"(["i","e","c","p",true,null,null,null,null])",
       R"(ok {"inviteCode":"i","email":"e","emailCode":"c","password":"p","remember":true,"name":null,"affiliation":null,"field":null,"source":null})"},
      {R"(["i","e","c","p",true,null,null,null])",
       "invalid length 8, expected struct LyceoSignUpInput with 9 elements"},
  });
  check_values<LyceoEmailCodeInput>({
      {R"({"email":"e"})", R"(ok {"email":"e","inviteCode":null})"},
      {R"(["e"])", "invalid length 1, expected struct LyceoEmailCodeInput with 2 elements"},
  });
  check_values<LyceoRequestAccessInput>({
      {R"({"email":"e","phone":"x"})",
       R"(ok {"email":"e","name":null,"affiliation":null,"field":null,"source":null})"},
  });
  check_values<LyceoSetPasswordInput>({
      {R"(["p"])", R"(ok {"password":"p"})"},
      {R"(["p","q"])", "invalid length 2, expected fewer elements in array"},
  });
  check_values<LyceoChangePasswordInput>({
      {R"({"currentPassword":"a","newPassword":"b"})", R"(ok {"currentPassword":"a","newPassword":"b"})"},
      {R"({"currentPassword":"a"})", "missing field `newPassword`"},
  });
  // With several bad keys the parsed value reports the one that sorts first; missing keys come after,
  // in declaration order.
  EXPECT_EQ(value<LyceoSignInInput>(R"({"username":1,"remember":"x"})"),
            "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(value<LyceoSignInInput>(R"({})"), "missing field `username`");
}

// The reading rules of the two sign-in inputs at their edges: key order, the array form's length, the
// provider's forms and the value descriptions in the messages.
TEST(LyceoInputs, SignInInputEdges) {
  check_values<LyceoSignInInput>({
      {R"({"username":"","password":"","remember":false})",
       R"(ok {"username":"","password":"","remember":false})"},
      {R"({"username":null,"password":"p","remember":true})", "invalid type: null, expected a string"},
      {R"({"Username":"u","username":"v","password":"p","remember":true})",
       R"(ok {"username":"v","password":"p","remember":true})"},
      {R"(["u","p",true,null])", "invalid length 4, expected fewer elements in array"},
      {R"(["u","p"])", "invalid length 2, expected struct LyceoSignInInput with 3 elements"},
      {R"(["u","p",1.5])", "invalid type: floating point `1.5`, expected a boolean"},
      {R"({"username":["u"],"password":"p","remember":true})", "invalid type: sequence, expected a string"},
      {R"({"username":{},"password":"p","remember":true})", "invalid type: map, expected a string"},
  });
  // "remember" sorts before "username": its error is the one reported.
  EXPECT_EQ(value<LyceoSignInInput>(R"({"username":5,"password":"p","remember":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(value<LyceoSignInInput>(R"({"username":"u","password":"p"})"), "missing field `remember`");

  check_values<LyceoOAuthInput>({
      {R"({"provider":"google","remember":false})",
       R"(ok {"provider":"google","remember":false,"invite":null})"},
      {R"({"provider":{"github":null},"remember":true,"invite":"ABCD-EFGH"})",
       R"(ok {"provider":"github","remember":true,"invite":"ABCD-EFGH"})"},
      {R"(["github",true,null])", R"(ok {"provider":"github","remember":true,"invite":null})"},
      {R"({"provider":"Google","remember":false})",
       "unknown variant `Google`, expected `google` or `github`"},
      {R"({"provider":{"github":1},"remember":false})", "invalid type: integer `1`, expected unit"},
      {R"({"provider":{},"remember":false})", "invalid value: map, expected map with a single key"},
      {R"({"provider":{"github":null,"google":null},"remember":false})",
       "invalid value: map, expected map with a single key"},
      {R"({"provider":true,"remember":false})", "invalid type: boolean `true`, expected string or map"},
      {R"({"provider":"github","remember":false,"invite":7})",
       "invalid type: integer `7`, expected a string"},
      {R"("google")", "invalid type: string \"google\", expected struct LyceoOAuthInput"},
  });
}

// The two sign-in bodies: fixed key order, every key present, the escapes the account service reads,
// and nothing trimmed or changed on the way.
TEST(LyceoInputs, SignInRequestBodies) {
  struct Body {
    std::string_view username, password;
    bool remember;
    std::string_view expected;
  };
  for (const Body& b : std::initializer_list<Body>{
           {"alice_01", "correct horse", true,
            R"({"username":"alice_01","password":"correct horse","rememberMe":true})"},
           {"a@b.example", "", false, R"({"username":"a@b.example","password":"","rememberMe":false})"},
           {"u", " q\"\\/\x7f ", false,
            "{\"username\":\"u\",\"password\":\" q\\\"\\\\/\x7f \",\"rememberMe\":false}"},
           {"u", "\b\t\n\f\r\x01\x1f", true,
            R"({"username":"u","password":"\b\t\n\f\r\u0001\u001f","rememberMe":true})"},
           {"u", "пароль密码", true, R"({"username":"u","password":"пароль密码","rememberMe":true})"},
       }) {
    std::string out;
    write_username_sign_in_body(out, b.username, b.password, b.remember);
    EXPECT_EQ(out, b.expected);
  }
  // Appended to what the buffer holds.
  std::string out = "x";
  write_username_sign_in_body(out, "u", std::string(4096, '\x01'), true);
  EXPECT_EQ(out.size(), 1 + 13 + 3 + 12 + 6 * 4096 + 2 + 18);
  EXPECT_TRUE(out.starts_with(R"(x{"username":"u","password":"\u0001)"));

  std::string exchange;
  write_exchange_body(exchange, "c0de", "v\"erifier");
  EXPECT_EQ(exchange, R"({"code":"c0de","codeVerifier":"v\"erifier"})");
}

}  // namespace
