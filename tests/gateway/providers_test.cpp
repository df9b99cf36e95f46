// The records of a student's own providers, the checks of what a student types for one, and the
// entries the local service's configuration gets for them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "gateway/providers.hpp"
#include "wire/json.hpp"

namespace {

namespace account = lyceo_gateway::account;
namespace json = boost::json;
using namespace lyceo_gateway::providers;

// One provider object inside a providers.json document.
std::string document(std::string_view provider_members) {
  return std::string(R"({"providers":[{)") + std::string(provider_members) + "}]}";
}

constexpr std::string_view kBase =
    R"("id":"custom-1","name":"Mine","protocol":"openai","baseUrl":"https://x.example/v1","models":["m"])";

std::string with_base(std::string_view extra) {
  return document(std::string(kBase) + std::string(extra));
}

struct ReadCase {
  const char* label;
  std::string text;
  std::optional<ProviderKind> kind;  // none: the document is refused
  std::string error_part = {};       // part of the refusal's text
};

TEST(ProviderRecords, ReadingRules) {
  const std::vector<ReadCase> cases = {
      {"no kind and no vendor is Api", with_base(""), ProviderKind::api()},
      {"api ignores a vendor", with_base(R"(,"kind":"api","vendor":"kimi-code")"), ProviderKind::api()},
      {"null kind counts as absent", with_base(R"(,"kind":null,"vendor":"zai-coding")"), ProviderKind::api()},
      {"plan by vendor name", with_base(R"(,"kind":"coding-plan","vendor":"kimi-code-intl")"),
       ProviderKind::plan(PlanVendor::kimi_code_intl)},
      {"plan by vendor index", with_base(R"(,"kind":"coding-plan","vendor":2)"),
       ProviderKind::plan(PlanVendor::zai_coding)},
      {"vendor index 0", with_base(R"(,"vendor":0,"kind":"coding-plan")"),
       ProviderKind::plan(PlanVendor::openai_chatgpt)},
      {"vendor index out of range", with_base(R"(,"kind":"coding-plan","vendor":5)"), std::nullopt},
      {"negative vendor index", with_base(R"(,"kind":"coding-plan","vendor":-1)"), std::nullopt},
      {"fractional vendor", with_base(R"(,"kind":"coding-plan","vendor":1.0)"), std::nullopt},
      {"unknown vendor name", with_base(R"(,"kind":"coding-plan","vendor":"kimi")"), std::nullopt},
      {"plan without vendor", with_base(R"(,"kind":"coding-plan")"), std::nullopt,
       "coding-plan provider without vendor"},
      {"plan with null vendor", with_base(R"(,"kind":"coding-plan","vendor":null)"), std::nullopt,
       "coding-plan provider without vendor"},
      {"kinds are case-sensitive", with_base(R"(,"kind":"Api")"), std::nullopt, "unknown provider kind Api"},
      {"kind given twice", with_base(R"(,"kind":"api","kind":"api")"), std::nullopt},
      {"kind of the wrong type", with_base(R"(,"kind":1)"), std::nullopt},
      {"undeclared keys are skipped", with_base(R"(,"extra":{"deep":[1,{"x":null}]},"extra":2)"),
       ProviderKind::api()},
      {"protocol as a unit variant object",
       document(R"("id":"a","name":"n","protocol":{"anthropic":null},"baseUrl":"u","models":[])"),
       ProviderKind::api()},
      {"protocol is case-sensitive",
       document(R"("id":"a","name":"n","protocol":"OpenAI","baseUrl":"u","models":[])"), std::nullopt},
      {"missing models", document(R"("id":"a","name":"n","protocol":"openai","baseUrl":"u")"), std::nullopt},
      {"id given twice", with_base(R"(,"id":"custom-2")"), std::nullopt},
      {"model of the wrong type",
       document(R"("id":"a","name":"n","protocol":"openai","baseUrl":"u","models":[1])"), std::nullopt},
      {"providers given twice", R"({"providers":[],"providers":[]})", std::nullopt},
      {"element that is not an object", R"({"providers":["custom-1"]})", std::nullopt},
      {"not an object at all", R"("providers")", std::nullopt},
      {"no providers key", R"({})", std::nullopt},
      {"trailing text", R"({"providers":[]} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto saved = read_saved(c.text);
    if (!c.kind) {
      ASSERT_FALSE(saved);
      if (!c.error_part.empty()) {
        EXPECT_NE(saved.error().find(c.error_part), std::string::npos) << saved.error();
      }
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->providers.size(), 1u);
    EXPECT_EQ(saved->providers[0].kind, *c.kind);
  }
}

TEST(ProviderRecords, ReadsTheArrayFormAndKeepsFileOrder) {
  auto saved =
      read_saved(R"([[{"id":"b","name":"B","protocol":"anthropic","baseUrl":"https://b","models":[]},)"
                 R"({"id":"a","name":"A","protocol":"openai","baseUrl":"https://a","models":["x","y"]}]])");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->providers.size(), 2u);
  EXPECT_EQ(
      saved->providers[0],
      (Provider{.id = "b", .name = "B", .protocol = ProviderProtocol::anthropic, .base_url = "https://b"}));
  EXPECT_EQ(saved->providers[1].id, "a");
  EXPECT_EQ(saved->providers[1].models, (std::vector<std::string>{"x", "y"}));

  // A top-level key next to "providers" is skipped and gone at the next write.
  auto extra = read_saved(R"({"version":3,"providers":[],"more":{"a":[1]}})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(write_saved(*extra), "{\n  \"providers\": []\n}");
}

TEST(ProviderRecords, WriterLayoutIsFixed) {
  EXPECT_EQ(write_saved(Saved{}), "{\n  \"providers\": []\n}");

  const Saved saved{{
      Provider{.id = "custom-1",
               .name = "Mine \"one\" \\ /\n\t\x01\x7f é",
               .protocol = ProviderProtocol::openai,
               .base_url = "https://x.example/v1",
               .models = {"m1", "m2"}},
      Provider{.id = "custom-2",
               .name = "Plan",
               .protocol = ProviderProtocol::anthropic,
               .base_url = "https://api.kimi.com/coding",
               .models = {},
               .kind = ProviderKind::plan(PlanVendor::kimi_code_intl)},
  }};
  const std::string expected =
      "{\n"
      "  \"providers\": [\n"
      "    {\n"
      "      \"id\": \"custom-1\",\n"
      "      \"name\": \"Mine \\\"one\\\" \\\\ /\\n\\t\\u0001\x7f é\",\n"
      "      \"protocol\": \"openai\",\n"
      "      \"baseUrl\": \"https://x.example/v1\",\n"
      "      \"models\": [\n"
      "        \"m1\",\n"
      "        \"m2\"\n"
      "      ],\n"
      "      \"kind\": \"api\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"custom-2\",\n"
      "      \"name\": \"Plan\",\n"
      "      \"protocol\": \"anthropic\",\n"
      "      \"baseUrl\": \"https://api.kimi.com/coding\",\n"
      "      \"models\": [],\n"
      "      \"kind\": \"coding-plan\",\n"
      "      \"vendor\": \"kimi-code-intl\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(write_saved(saved), expected);
  auto back = read_saved(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, saved);
}

TEST(ProviderRecords, WritingBackNormalisesKindAndDropsWhatIsNotDeclared) {
  auto saved = read_saved(with_base(R"(,"vendor":"kimi-code","note":"hand-written")"));
  ASSERT_TRUE(saved) << saved.error();
  const std::string text = write_saved(*saved);
  EXPECT_NE(text.find("\"kind\": \"api\""), std::string::npos);
  EXPECT_EQ(text.find("vendor"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
}

// --- Checks ---------------------------------------------------------------------------------------

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}

struct TextCase {
  std::string input;
  std::optional<std::string> expected;  // none: refused
};

TEST(ProviderChecks, Name) {
  const std::vector<TextCase> cases = {
      {"  Mine  ", "Mine"},
      {repeat("a", 40), repeat("a", 40)},
      {repeat("é", 40), repeat("é", 40)},  // characters, not bytes
      {"\u3000" + repeat("名", 40) + "\n", repeat("名", 40)},
      {repeat("a", 41), std::nullopt},
      {repeat("é", 41), std::nullopt},
      {"a{b", std::nullopt},
      {"a}b", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\x7f", std::nullopt},
      {"a\u0085b", std::nullopt},  // a C1 control inside
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"bad \xff utf-8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(check_name(c.input), c.expected);
  }
}

TEST(ProviderChecks, BaseUrl) {
  const std::string host = "https://example.com/";
  const std::vector<TextCase> cases = {
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1"},
      {"http://LOCALHOST:3000", "http://localhost:3000"},
      {"  https://Example.COM/api//  ", "https://example.com/api"},
      {"https://example.com", "https://example.com"},
      {"https://example.com:443/v1", "https://example.com/v1"},
      {"http://example.com", std::nullopt},
      {"http://192.168.1.1:8080", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"https://user:pw@example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://example.com/v1?x=1", std::nullopt},
      {"https://example.com/v1?", std::nullopt},
      {"https://example.com/v1#top", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ws://localhost", std::nullopt},
      {"https://exa\tmple.com", std::nullopt},
      {"https://example.com\n", std::nullopt},  // trimming would remove it; refused anyway
      {"\u0085https://example.com", std::nullopt},
      {"https://example.com/{path}", std::nullopt},
      {"example.com", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {host + repeat("a", 512 - host.size()), host + repeat("a", 512 - host.size())},
      {host + repeat("a", 513 - host.size()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(check_base_url(c.input), c.expected);
  }
}

TEST(ProviderChecks, ModelIds) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* label;
    Ids input;
    std::optional<Ids> expected;
  };
  Ids many_distinct;
  for (int i = 0; i < 33; ++i)
    many_distinct.push_back("m" + std::to_string(i));
  Ids thirty_two_of_forty(many_distinct.begin(), many_distinct.begin() + 32);
  for (int i = 0; i < 8; ++i)
    thirty_two_of_forty.push_back(" m" + std::to_string(i));
  const std::vector<Case> cases = {
      {"repeats are dropped, order kept",
       {"gpt-4o", " gpt-4o ", "org/claude@v1:latest+x_y"},
       Ids{"gpt-4o", "org/claude@v1:latest+x_y"}},
      {"33 distinct", many_distinct, std::nullopt},
      {"40 of which 32 distinct", thirty_two_of_forty,
       Ids(many_distinct.begin(), many_distinct.begin() + 32)},
      {"inner space", {"a b"}, std::nullopt},
      {"one bad id refuses all", {"good", "ba,d"}, std::nullopt},
      {"non-ASCII", {"modèle"}, std::nullopt},
      {"blank", {"   "}, std::nullopt},
      {"empty list", {}, std::nullopt},
      {"128 bytes", {repeat("x", 128)}, Ids{repeat("x", 128)}},
      {"129 bytes", {repeat("x", 129)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_model_ids(c.input), c.expected);
  }
}

TEST(ProviderChecks, ApiKey) {
  const std::vector<TextCase> cases = {
      {"  sk-abc  ", "sk-abc"},
      {repeat("k", 1024), repeat("k", 1024)},
      {repeat("k", 1025), std::nullopt},
      {"sk abc", std::nullopt},
      {"sk\x7f", std::nullopt},
      {"clé", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    auto key = check_api_key(c.input);
    ASSERT_EQ(key.has_value(), c.expected.has_value());
    if (key) {
      EXPECT_EQ(key->expose(), *c.expected);
    }
  }
}

TEST(ProviderChecks, EndpointFor) {
  const auto api = ProviderKind::api();
  const auto glm = ProviderKind::plan(PlanVendor::bigmodel_coding);
  const auto chatgpt = ProviderKind::plan(PlanVendor::openai_chatgpt);
  const auto openai = ProviderProtocol::openai;
  const auto anthropic = ProviderProtocol::anthropic;
  const std::string glm_openai = "https://open.bigmodel.cn/api/coding/paas/v4";
  struct Case {
    ProviderKind kind;
    ProviderProtocol protocol;
    std::string typed;
    std::expected<std::string, std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {api, openai, "https://x.example/v1/", "https://x.example/v1"},
      {api, anthropic, "http://example.com", std::unexpected(account::kInvalidInput)},
      {api, openai, "", std::unexpected(account::kInvalidInput)},
      {glm, openai, "", glm_openai},
      {glm, openai, "   ", glm_openai},
      {glm, openai, glm_openai + "///", glm_openai},
      {glm, anthropic, "  https://open.bigmodel.cn/api/anthropic/ ",
       "https://open.bigmodel.cn/api/anthropic"},
      {glm, openai, "https://evil.example/api/coding/paas/v4", std::unexpected(kPlanEndpoint)},
      {glm, openai, "https://open.bigmodel.cn/api/anthropic", std::unexpected(kPlanEndpoint)},
      {glm, openai, "HTTPS://open.bigmodel.cn/api/coding/paas/v4", std::unexpected(kPlanEndpoint)},
      {chatgpt, anthropic, "", std::unexpected(kPlanEndpoint)},
      {chatgpt, openai, "", "https://api.openai.com/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(endpoint_for(c.kind, c.protocol, c.typed), c.expected);
  }
}

// --- Configuration entries ------------------------------------------------------------------------

TEST(ProviderEntries, CustomEndpointEntry) {
  const Provider p{.id = "custom-4",
                   .name = "Mine",
                   .protocol = ProviderProtocol::openai,
                   .base_url = "https://x.example/v1",
                   .models = {"a", "b/c"}};
  auto [id, entry] = provider_entry(p);
  EXPECT_EQ(id, "custom-4");
  const std::string model = R"({"attachment":false,"limit":{"context":128000,"output":16000},)"
                            R"("name":"%","reasoning":false,"temperature":true,"tool_call":true})";
  auto model_for = [&](std::string_view name) {
    std::string m = model;
    m.replace(m.find('%'), 1, name);
    return m;
  };
  EXPECT_EQ(wire::write(entry),
            R"({"api":"https://x.example/v1","env":[],"models":{"a":)" + model_for("a") + R"(,"b/c":)" +
                model_for("b/c") +
                R"(},"name":"Mine","npm":"@ai-sdk/openai-compatible",)"
                R"("options":{"baseURL":"https://x.example/v1"},"whitelist":["a","b/c"]})");
  auto [model_id, model_entry] = provider_model_entry("b/c");
  EXPECT_EQ(model_id, "b/c");
  EXPECT_EQ(wire::write(model_entry), model_for("b/c"));
}

TEST(ProviderEntries, NpmPackageWhitelistAndPlanMember) {
  struct Case {
    const char* label;
    ProviderKind kind;
    ProviderProtocol protocol;
    std::string npm;
    bool whitelist;
    std::optional<std::string> plan;  // compact "plan" member
  };
  const std::vector<Case> cases = {
      {"sign-in plan on the native API", ProviderKind::plan(PlanVendor::openai_chatgpt),
       ProviderProtocol::openai, "@ai-sdk/openai", false,
       R"({"batchAllowed":false,"vendor":"openai-chatgpt"})"},
      {"key plan on a compatible API", ProviderKind::plan(PlanVendor::bigmodel_coding),
       ProviderProtocol::openai, "@ai-sdk/openai-compatible", true,
       R"({"batchAllowed":false,"vendor":"bigmodel-coding"})"},
      {"plan on anthropic", ProviderKind::plan(PlanVendor::kimi_code), ProviderProtocol::anthropic,
       "@ai-sdk/anthropic", true, R"({"batchAllowed":false,"vendor":"kimi-code"})"},
      {"custom on anthropic", ProviderKind::api(), ProviderProtocol::anthropic, "@ai-sdk/anthropic", true,
       std::nullopt},
      {"custom on openai", ProviderKind::api(), ProviderProtocol::openai, "@ai-sdk/openai-compatible", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Provider p{.id = "custom-1",
                     .name = "P",
                     .protocol = c.protocol,
                     .base_url = "https://p.example",
                     .models = {"m"},
                     .kind = c.kind};
    auto [id, entry] = provider_entry(p);
    EXPECT_EQ(entry.at("npm"), json::value(c.npm));
    EXPECT_EQ(entry.contains("whitelist"), c.whitelist);
    EXPECT_TRUE(entry.contains("models"));
    ASSERT_EQ(entry.contains("plan"), c.plan.has_value());
    if (c.plan) {
      EXPECT_EQ(wire::write(entry.at("plan")), *c.plan);
    }
    EXPECT_FALSE(entry.contains("apiKey"));
    EXPECT_FALSE(entry.at("options").as_object().contains("apiKey"));
  }
}

}  // namespace
