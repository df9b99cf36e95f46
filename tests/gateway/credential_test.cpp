// The desktop credential reply: how its text is read, and every check that stands between the reply
// and the credential the proxy and the local service are given.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/json.hpp>

#include "base/time.hpp"
#include "gateway/credential.hpp"
#include "net/url.hpp"

namespace {

namespace account = lyceo_gateway::account;
namespace json = boost::json;
using lyceo_gateway::Api;
using lyceo_gateway::DesktopCredential;

constexpr std::uint8_t kRefused = account::kInvalidResponse;

base::WallTime at(std::string_view text) {
  return *base::parse_rfc3339(text);
}

json::object good_reply() {
  return json::parse(R"({
    "gatewayBaseUrl": "https://gateway.example.com/v1",
    "key": "gk_live_0123456789abcdef",
    "expiresAt": "2026-12-16T01:00:00Z",
    "sessionExpiresAt": "2026-12-17T00:00:00Z",
    "models": ["openai/gpt-6-luna", "anthropic/claude-sonnet-5.5"],
    "defaultModel": "anthropic/claude-sonnet-5.5",
    "catalog": [{"id": "openai/gpt-6-luna", "name": "Luna", "context": 200000, "output": 50000,
                 "image": true, "reasoning": false, "attachment": true, "api": "chat"}],
    "images": {"generate": "image/gen-2", "edit": "image/edit-2"},
    "services": {"latex": true, "citation": false},
    "user": {"id": "user-0001", "username": "alice_01", "hasPassword": true, "inviteCode": "K7M2QX",
             "invitesLeft": 3}
  })")
      .as_object();
}

class Decode : public ::testing::Test {
 protected:
  // Midnight UTC: the good reply's key expires an hour later.
  base::ManualClock clock{at("2026-12-16T00:00:00Z")};
  net::Url origin = *net::Url::parse("https://gateway.example.com");

  std::expected<DesktopCredential, std::uint8_t> decode(std::string_view body,
                                                        std::optional<std::string_view> expected = {}) {
    return account::decode_credential(body, origin, expected, clock);
  }
  std::expected<DesktopCredential, std::uint8_t> decode_edited(
      const std::function<void(json::object&)>& edit, std::optional<std::string_view> expected = {}) {
    json::object reply = good_reply();
    edit(reply);
    return decode(json::serialize(reply), expected);
  }
};

TEST_F(Decode, AGoodReplyGivesEveryField) {
  auto got = decode(json::serialize(good_reply()));
  ASSERT_TRUE(got.has_value()) << int(got.error());
  EXPECT_EQ(got->key.expose(), "gk_live_0123456789abcdef");
  EXPECT_EQ(got->models, (std::vector<std::string>{"openai/gpt-6-luna", "anthropic/claude-sonnet-5.5"}));
  EXPECT_EQ(got->user_id, "user-0001");
  EXPECT_EQ(got->username, "alice_01");
  EXPECT_EQ(got->default_model, "anthropic/claude-sonnet-5.5");
  ASSERT_TRUE(got->image_models.has_value());
  EXPECT_EQ(got->image_models->generate, "image/gen-2");
  EXPECT_EQ(got->image_models->edit, "image/edit-2");
  EXPECT_EQ(got->invite_code, "K7M2QX");
  ASSERT_EQ(got->catalog.size(), 1u);
  EXPECT_EQ(got->catalog.at("openai/gpt-6-luna"), (lyceo_gateway::CatalogEntry{.name = "Luna",
                                                                               .context = 200000,
                                                                               .output = 50000,
                                                                               .image = true,
                                                                               .reasoning = false,
                                                                               .attachment = true,
                                                                               .api = Api::chat}));
  EXPECT_EQ(got->expires_at, at("2026-12-16T01:00:00Z"));
  EXPECT_EQ(got->session_expires_at, at("2026-12-17T00:00:00Z"));
  EXPECT_EQ(got->invites_left, 3u);
  EXPECT_TRUE(got->latex_enabled);
  EXPECT_FALSE(got->citation_enabled);
  EXPECT_TRUE(got->has_password);
}

struct EditCase {
  const char* what;
  std::function<void(json::object&)> edit;
};

std::function<void(json::object&)> set(std::string_view key, json::value v) {
  return [key = std::string(key), v](json::object& o) { o[key] = v; };
}
std::function<void(json::object&)> set_user(std::string_view key, json::value v) {
  return [key = std::string(key), v](json::object& o) { o["user"].as_object()[key] = v; };
}
json::array model_list(int n, bool with_duplicate = false) {
  json::array a;
  for (int i = 0; i < n; ++i)
    a.emplace_back("model-" + std::to_string(with_duplicate && i == n - 1 ? 0 : i));
  return a;
}

TEST_F(Decode, RefusesEveryReplyThatFailsACheck) {
  const EditCase cases[] = {
      // key
      {"empty key", set("key", "")},
      {"key of 513 bytes", set("key", json::string(513, 'k'))},
      {"key with a space", set("key", "gk live")},
      {"key with a DEL byte", set("key", "gk\x7f")},
      {"key with a non-ASCII letter", set("key", "gk\xc3\xa9")},
      {"null key", set("key", nullptr)},
      {"no key", [](json::object& o) { o.erase("key"); }},
      // gateway origin
      {"base URL not a URL", set("gatewayBaseUrl", "gateway.example.com")},
      {"base URL of another scheme", set("gatewayBaseUrl", "http://gateway.example.com")},
      {"base URL on another port", set("gatewayBaseUrl", "https://gateway.example.com:8443")},
      {"base URL of another host", set("gatewayBaseUrl", "https://gateway.example.net")},
      {"base URL with an opaque origin", set("gatewayBaseUrl", "data:text/plain,gateway")},
      // expiry times
      {"expiresAt not RFC 3339", set("expiresAt", "2026-12-16 01:00")},
      {"sessionExpiresAt not RFC 3339", set("sessionExpiresAt", "tomorrow")},
      {"sessionExpiresAt past what the clock holds", set("sessionExpiresAt", "3475-12-17T00:00:00Z")},
      {"expiresAt now", set("expiresAt", "2026-12-16T00:00:00Z")},
      {"expiresAt in the past", set("expiresAt", "2026-12-15T23:59:59.999Z")},
      {"expiresAt after the session", set("sessionExpiresAt", "2026-12-16T00:59:59.999999999Z")},
      {"offsets that put the key after the session",
       [](json::object& o) {
         o["expiresAt"] = "2026-12-16T10:00:00Z";
         o["sessionExpiresAt"] = "2026-12-16T08:30:00+02:00";
       }},
      // models
      {"33 models", set("models", model_list(33))},
      {"33 models with a duplicate", set("models", model_list(33, true))},
      {"model with two slashes", set("models", json::array{"a/b/c"})},
      {"model beginning with a hyphen", set("models", json::array{"-model"})},
      {"model with a space", set("models", json::array{"model one"})},
      // user
      {"empty user id", set_user("id", "")},
      {"user id of 257 bytes", set_user("id", json::string(257, 'u'))},
      {"user id with a tab", set_user("id", "user\t1")},
      {"user id with U+0085", set_user("id", "user\xc2\x85")},
      {"empty invite code", set_user("inviteCode", "")},
      {"invite code of 65 bytes", set_user("inviteCode", json::string(65, 'A'))},
      {"invite code with a space", set_user("inviteCode", "K7M 2QX")},
      {"username not in canonical form", set_user("username", "Alice_01")},
      {"username with white space", set_user("username", " alice_01")},
      {"username too short", set_user("username", "al")},
  };
  for (const auto& c : cases) {
    auto got = decode_edited(c.edit);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), kRefused) << c.what;
  }
}

TEST_F(Decode, AnEmptyModelListIsNoModels) {
  auto got = decode_edited(set("models", json::array{}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), account::kNoModels);
}

TEST_F(Decode, AcceptsTheBoundaryValues) {
  const EditCase cases[] = {
      {"key of 512 visible bytes", set("key", json::string(512, '~'))},
      {"base URL with a path, query and fragment",
       set("gatewayBaseUrl", "https://gateway.example.com/v2/x?y#z")},
      {"base URL with the default port written", set("gatewayBaseUrl", "https://GATEWAY.example.com:443")},
      {"expiresAt one nanosecond from now", set("expiresAt", "2026-12-16T00:00:00.000000001Z")},
      {"expiresAt equal to sessionExpiresAt",
       [](json::object& o) { o["sessionExpiresAt"] = o["expiresAt"]; }},
      {"offsets that compare as instants",
       [](json::object& o) {
         o["expiresAt"] = "2026-12-16T10:00:00+02:00";
         o["sessionExpiresAt"] = "2026-12-16T08:30:00Z";
       }},
      {"32 models", set("models", model_list(32))},
      {"user id of 256 bytes", set_user("id", json::string(256, 'u'))},
      {"user id with non-ASCII letters", set_user("id", "benutzer-\xc3\xa4\xc3\xb6")},
      {"invite code of 64 bytes", set_user("inviteCode", json::string(64, '!'))},
      {"null invite code", set_user("inviteCode", nullptr)},
      {"three-byte username", set_user("username", "a_1")},
  };
  for (const auto& c : cases) {
    auto got = decode_edited(c.edit);
    EXPECT_TRUE(got.has_value()) << c.what;
  }
}

TEST_F(Decode, ModelsLoseTheirDuplicatesAndKeepTheirOrder) {
  auto got = decode_edited(set("models", json::array{"b", "a", "b"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->models, (std::vector<std::string>{"b", "a"}));
}

TEST_F(Decode, ADefaultModelOutsideTheModelsIsDropped) {
  const EditCase cases[] = {
      {"not among the models", set("defaultModel", "zai/glm-5.3-flash")},
      {"null", set("defaultModel", nullptr)},
      {"absent", [](json::object& o) { o.erase("defaultModel"); }},
  };
  for (const auto& c : cases) {
    auto got = decode_edited(c.edit);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_FALSE(got->default_model.has_value()) << c.what;
  }
}

TEST_F(Decode, UnusableSettingsValuesOnlyTurnTheirFeatureOff) {
  const EditCase cases[] = {
      {"catalog null", set("catalog", nullptr)},
      {"catalog an object", set("catalog", json::object{})},
      {"catalog a string", set("catalog", "x")},
      {"images without edit", set("images", json::object{{"generate", "image/gen-2"}})},
      {"images with two slashes in edit", set("images", json::object{{"generate", "a"}, {"edit", "a/b/c"}})},
      {"images an array", set("images", json::array{"a", "b"})},
      {"services a string", set("services", "latex")},
      {"services as strings", set("services", json::object{{"latex", "true"}, {"citation", "true"}})},
      {"settings absent",
       [](json::object& o) {
         o.erase("catalog");
         o.erase("images");
         o.erase("services");
       }},
  };
  for (const auto& c : cases) {
    auto got = decode_edited(c.edit);
    ASSERT_TRUE(got.has_value()) << c.what;
    const bool catalog_case =
        std::string_view(c.what).starts_with("catalog") || std::string_view(c.what) == "settings absent";
    const bool images_case =
        std::string_view(c.what).starts_with("images") || std::string_view(c.what) == "settings absent";
    const bool services_case =
        std::string_view(c.what).starts_with("services") || std::string_view(c.what) == "settings absent";
    if (catalog_case) {
      EXPECT_TRUE(got->catalog.empty()) << c.what;
    }
    if (images_case) {
      EXPECT_FALSE(got->image_models.has_value()) << c.what;
    }
    if (services_case) {
      EXPECT_FALSE(got->latex_enabled) << c.what;
    }
  }
}

TEST_F(Decode, ServiceFlagsAreTrueOnlyForTheBooleanTrue) {
  auto got = decode_edited(set("services", json::object{{"latex", "true"}, {"citation", true}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->latex_enabled);
  EXPECT_TRUE(got->citation_enabled);
}

TEST_F(Decode, TheExpectedUsernameMustMatchExactly) {
  EXPECT_TRUE(decode(json::serialize(good_reply()), "alice_01").has_value());
  const std::string_view others[] = {"bob_02", "Alice_01", "alice_01 ", ""};
  for (auto other : others) {
    auto got = decode(json::serialize(good_reply()), other);
    ASSERT_FALSE(got.has_value()) << other;
    EXPECT_EQ(got.error(), kRefused) << other;
  }
}

TEST_F(Decode, AnIpOrPlainHttpGatewayIsNeverAccepted) {
  // The reply can only confirm the configured gateway; a configured address literal or plain http
  // origin is refused even when the reply names the same one.
  const char* gateways[] = {"https://203.0.113.7", "https://[2001:db8::1]", "http://gateway.example.com"};
  for (const char* gateway : gateways) {
    origin = *net::Url::parse(gateway);
    auto got = decode_edited(set("gatewayBaseUrl", gateway));
    ASSERT_FALSE(got.has_value()) << gateway;
    EXPECT_EQ(got.error(), kRefused) << gateway;
  }
}

// --- reading the reply text ------------------------------------------------------------------------

std::string user_object(std::string_view invite = R"("inviteCode":null,)") {
  return std::string(R"({"id":"u1","username":"alice_01","hasPassword":false,)") + std::string(invite) +
         R"("invitesLeft":0})";
}
constexpr std::string_view kHead =
    R"("gatewayBaseUrl":"https://gateway.example.com","key":"k","expiresAt":"2026-12-16T01:00:00Z",)"
    R"("sessionExpiresAt":"2026-12-16T02:00:00Z","models":["m"])";

std::string reply_with(std::string_view extra, std::string_view user = {}) {
  return "{" + std::string(kHead) + std::string(extra) + R"(,"user":)" +
         (user.empty() ? user_object() : std::string(user)) + "}";
}

TEST_F(Decode, ReadsTheReplyTextStrictly) {
  struct TextCase {
    const char* what;
    std::string body;
    bool accepted;
  };
  const std::string user_array = R"(["u1","alice_01",true,null,4294967295])";
  const std::string wire_array = R"(["https://gateway.example.com","k","2026-12-16T01:00:00Z",)"
                                 R"("2026-12-16T02:00:00Z",["m"],null,null,null,null,)" +
                                 user_array + "]";
  // The reply object itself is the first level.
  std::string deep_catalog = std::string(126, '[') + std::string(126, ']');
  std::string too_deep_catalog = std::string(127, '[') + std::string(127, ']');
  const TextCase cases[] = {
      {"the minimal reply", reply_with(""), true},
      {"unknown members of any value", reply_with(R"(,"providers":[{"a":[1,{"b":null}]}],"note":"hi")"),
       true},
      {"a member name that only differs in case is unknown", reply_with(R"(,"Key":5)"), true},
      {"escaped member names are resolved", reply_with(R"(,"default\u004dodel":"m")"), true},
      {"defaultModel a number", reply_with(R"(,"defaultModel":5)"), false},
      {"a key given twice with equal values", reply_with(R"(,"key":"k")"), false},
      {"a user member given twice",
       reply_with("", R"({"id":"u1","id":"u1","username":"alice_01","hasPassword":false,)"
                      R"("inviteCode":null,"invitesLeft":0})"),
       false},
      {"a duplicate inside a settings value keeps the last",
       reply_with(R"(,"services":{"latex":false,"latex":true})"), true},
      {"a user without inviteCode", reply_with("", user_object("")), false},
      {"a user with a numeric inviteCode", reply_with("", user_object(R"("inviteCode":7,)")), false},
      {"a user missing invitesLeft",
       reply_with("", R"({"id":"u1","username":"alice_01","hasPassword":false,"inviteCode":null})"), false},
      {"hasPassword as a string",
       reply_with(
           "", R"({"id":"u1","username":"alice_01","hasPassword":"no","inviteCode":null,"invitesLeft":0})"),
       false},
      {"invitesLeft 4294967296",
       reply_with("", user_object(R"("inviteCode":null,"invitesLeft":4294967296,)")), false},
      {"a Wire and a User in array form", wire_array, true},
      {"an object Wire with an array User", reply_with("", user_array), true},
      {"a Wire array of nine elements",
       R"(["https://gateway.example.com","k","2026-12-16T01:00:00Z",)"
       R"("2026-12-16T02:00:00Z",["m"],null,null,null,)" +
           user_array + "]",
       false},
      {"a Wire array of eleven elements", wire_array.substr(0, wire_array.size() - 1) + ",null]", false},
      {"a User array of four elements", reply_with("", R"(["u1","alice_01",true,null])"), false},
      {"a User array of six elements", reply_with("", R"(["u1","alice_01",true,null,1,2])"), false},
      {"a top-level string", R"("reply")", false},
      {"a user that is a string", reply_with("", R"("alice_01")"), false},
      {"two documents", reply_with("") + reply_with(""), false},
      {"trailing white space", " \t" + reply_with("") + " \r\n\t ", true},
      {"trailing text", reply_with("") + " x", false},
      {"models with a null", R"({"models":["m",null],)" + reply_with("").substr(1), false},
      {"127 levels in all", reply_with(R"(,"catalog":)" + deep_catalog), true},
      {"128 levels in all", reply_with(R"(,"catalog":)" + too_deep_catalog), false},
      // A skipped member counts against the nesting limit too: the reader's recursion stays bounded
      // whatever the service sends.
      {"an unknown member nested 200 deep",
       reply_with(R"(,"note":)" + std::string(200, '[') + std::string(200, ']')), false},
      {"an empty body", "", false},
      {"invalid UTF-8 in a string", reply_with(",\"note\":\"\xff\""), false},
  };
  for (const auto& c : cases) {
    auto got = decode(c.body);
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    if (!got) {
      EXPECT_EQ(got.error(), kRefused) << c.what;
    }
  }
}

TEST_F(Decode, InvitesLeftMustBeAWrittenUnsignedInteger) {
  const std::pair<std::string_view, bool> cases[] = {
      {"4294967295", true}, {"0", true},    {"4294967296", false}, {"-1", false},
      {"1.5", false},       {"1e3", false}, {"1.0", false},        {"\"3\"", false},
  };
  for (const auto& [text, accepted] : cases) {
    const std::string user = R"({"id":"u1","username":"alice_01","hasPassword":false,"inviteCode":null,)"
                             R"("invitesLeft":)" +
                             std::string(text) + "}";
    auto got = decode(reply_with("", user));
    EXPECT_EQ(got.has_value(), accepted) << text;
    if (got) {
      EXPECT_EQ(got->invites_left, std::stoull(std::string(text)));
    }
  }
}

// --- the rules the decoder is built from ----------------------------------------------------------

TEST(ModelId, FollowsTheSegmentRule) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"model-1", true},
      {"vendor/model:beta", true},
      {"Vendor_2/Model.v1_x", true},
      {std::string(128, 'm'), true},
      {std::string(64, 'v') + "/" + std::string(63, 'm'), true},
      {std::string(129, 'm'), false},
      {"", false},
      {"/model", false},
      {"vendor/", false},
      {"a/b/c", false},
      {"a//b", false},
      {"-model", false},
      {"vendor/_model", false},
      {"model one", false},
      {"mod\xc3\xa8le", false},
      {"model+1", false},
  };
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(account::is_model_id(text), valid) << text;
}

TEST(ImageModels, NeedsBothMembersAsModelIdentifiers) {
  const json::value given[] = {
      json::parse(R"({"generate":"g/1","edit":"e-1","extra":0})"),
      json::parse(R"({"generate":"g/1"})"),
      json::parse(R"({"generate":"g/1","edit":5})"),
      json::parse(R"({"generate":"g/1","edit":"e/1/2"})"),
      json::parse(R"(["g/1","e-1"])"),
      json::parse(R"("g/1")"),
  };
  auto first = account::image_models(&given[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (lyceo_gateway::ImageModels{.generate = "g/1", .edit = "e-1"}));
  for (std::size_t i = 1; i < std::size(given); ++i)
    EXPECT_FALSE(account::image_models(&given[i]).has_value()) << json::serialize(given[i]);
  EXPECT_FALSE(account::image_models(nullptr).has_value());
}

TEST(ServiceFlags, ReadsOnlyBooleanMembersOfAnObject) {
  const std::pair<const char*, account::ServiceFlags> cases[] = {
      {R"({"latex":true,"citation":true})", {true, true}},
      {R"({"latex":"true","citation":true})", {false, true}},
      {R"({"latex":1,"citation":false})", {false, false}},
      {R"({})", {false, false}},
      {R"([true,true])", {false, false}},
      {R"(true)", {false, false}},
  };
  for (const auto& [text, flags] : cases) {
    const json::value v = json::parse(text);
    EXPECT_EQ(account::service_flags(&v), flags) << text;
  }
  EXPECT_EQ(account::service_flags(nullptr), (account::ServiceFlags{}));
}

}  // namespace
