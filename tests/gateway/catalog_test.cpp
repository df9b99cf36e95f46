// The student's model catalogue, the built-in entries of known models and the coding-plan table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "gateway/catalog.hpp"
#include "wire/wire.hpp"

namespace {

namespace account = lyceo_gateway::account;
namespace engine = lyceo_gateway::engine;
namespace providers = lyceo_gateway::providers;
namespace json = boost::json;
using lyceo_gateway::Api;
using lyceo_gateway::CatalogEntry;

const std::vector<std::string> kModels = {"m1", "m2", "vendor/m3"};

json::object entry(std::string_view id = "m1") {
  return json::object{{"id", id},      {"name", "Model One"}, {"context", 200000},  {"output", 32000},
                      {"image", true}, {"reasoning", false},  {"attachment", true}, {"api", "messages"}};
}

lyceo_gateway::Catalog catalog_of(const json::value& v) {
  return account::read_catalog(&v, kModels);
}

TEST(Catalog, ReadsAGoodEntry) {
  const auto catalog = catalog_of(json::array{entry()});
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog.at("m1"), (CatalogEntry{.name = "Model One",
                                            .context = 200000,
                                            .output = 32000,
                                            .image = true,
                                            .reasoning = false,
                                            .attachment = true,
                                            .api = Api::messages}));
}

TEST(Catalog, KeepsOnlyEntriesThatPassEveryCheck) {
  struct Case {
    const char* what;
    std::function<void(json::object&)> edit;
    bool kept;
  };
  auto set = [](const char* key, json::value v) { return [key, v](json::object& o) { o[key] = v; }; };
  std::string name64;
  for (int i = 0; i < 64; ++i)
    name64 += "\xc3\xa9";  // 64 characters, 128 bytes
  const Case cases[] = {
      {"context and output 1000", [](json::object& o) { o["context"] = 1000, o["output"] = 1000; }, true},
      {"context 10000000", set("context", 10000000), true},
      {"output equal to context", set("output", 200000), true},
      {"a 64-character name of multi-byte characters", set("name", json::string(name64)), true},
      {"a name with spaces inside and around", set("name", " Model  One "), true},
      {"an unknown member", set("vendor", "someone"), true},
      {"api as a unit variant object", set("api", json::object{{"chat", nullptr}}), true},
      {"output 999", set("output", 999), false},
      {"output above context", set("output", 200001), false},
      {"context 999", [](json::object& o) { o["context"] = 999, o["output"] = 999; }, false},
      {"context 10000001", set("context", 10000001), false},
      {"context written with a fraction", set("context", 200000.0), false},
      {"negative output", set("output", -1), false},
      {"a blank name", set("name", "  "), false},
      {"an empty name", set("name", ""), false},
      {"a name of 65 characters", set("name", json::string(name64 + "x")), false},
      {"a name with a line feed", set("name", "Model\nOne"), false},
      {"a name with U+0085", set("name", "Model\xc2\x85One"), false},
      {"a name with DEL", set("name", "Model\x7f"), false},
      {"an identifier outside the models", set("id", "m4"), false},
      {"an identifier that differs in case", set("id", "M1"), false},
      {"no attachment", [](json::object& o) { o.erase("attachment"); }, false},
      {"image as a number", set("image", 1), false},
      {"an unknown api", set("api", "completions"), false},
      {"api as an object with a value", set("api", json::object{{"chat", 1}}), false},
  };
  for (const auto& c : cases) {
    json::object e = entry();
    c.edit(e);
    EXPECT_EQ(catalog_of(json::array{e}).size(), c.kept ? 1u : 0u) << c.what;
  }
}

TEST(Catalog, ReadsTheArrayFormOfEightElements) {
  const auto good = json::parse(R"([["m2","Two",1000,1000,false,true,false,"chat"]])");
  const auto catalog = catalog_of(good);
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog.at("m2").name, "Two");
  EXPECT_TRUE(catalog.at("m2").reasoning);
  EXPECT_TRUE(catalog_of(json::parse(R"([["m2","Two",1000,1000,false,true,false]])")).empty());
  EXPECT_TRUE(catalog_of(json::parse(R"([["m2","Two",1000,1000,false,true,false,"chat",1]])")).empty());
}

TEST(Catalog, TheFirstEntryForAnIdentifierWins) {
  json::object second = entry();
  second["name"] = "Other";
  second["context"] = 5000;
  second["output"] = 5000;
  json::object unusable = entry();
  unusable["output"] = 1;
  // An unusable entry does not take the identifier: the next good one does.
  const auto catalog = catalog_of(json::array{unusable, entry(), second, entry("vendor/m3")});
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.at("m1").name, "Model One");
  EXPECT_EQ(catalog.at("m1").context, 200000u);
  EXPECT_TRUE(catalog.contains("vendor/m3"));
}

TEST(Catalog, AnOversizedOrMisshapenValueGivesNoEntries) {
  json::array sixty_four, sixty_five;
  for (int i = 0; i < 64; ++i)
    sixty_four.push_back(entry(i % 2 ? "m1" : "m2"));
  sixty_five = sixty_four;
  sixty_five.push_back(entry("vendor/m3"));
  EXPECT_EQ(catalog_of(sixty_four).size(), 2u);
  EXPECT_TRUE(catalog_of(sixty_five).empty());
  EXPECT_TRUE(catalog_of(entry()).empty());  // an object, not an array
  EXPECT_TRUE(catalog_of(json::value("x")).empty());
  EXPECT_TRUE(catalog_of(json::array{1, "x", nullptr, json::array{}}).empty());
  EXPECT_TRUE(account::read_catalog(nullptr, kModels).empty());
}

TEST(Catalog, DefaultEntriesOfTheKnownModels) {
  struct Row {
    const char* id;
    CatalogEntry entry;
  };
  auto row = [](const char* name, std::uint64_t context, std::uint64_t output, bool image, bool reasoning,
                Api api) {
    return CatalogEntry{.name = name,
                        .context = context,
                        .output = output,
                        .image = image,
                        .reasoning = reasoning,
                        .attachment = image,
                        .api = api};
  };
  const Row rows[] = {
      {"openai/gpt-6-luna", row("GPT-6 Luna", 272000, 128000, true, true, Api::chat)},
      {"openai/gpt-6.1-sol", row("GPT-6.1 Sol", 272000, 128000, true, true, Api::chat)},
      {"zai/glm-5.3-flash", row("GLM 5.3 Flash", 256000, 64000, true, false, Api::chat)},
      {"kelmora/vanto-1.0", row("Brevaro Vanto 1.0", 256000, 32000, false, false, Api::chat)},
      {"deepseek/deepseek-v4-flash", row("DeepSeek V4 Flash", 256000, 64000, false, false, Api::chat)},
      {"anthropic/claude-haiku-5.5", row("Claude Haiku 5.5", 100000, 64000, true, true, Api::messages)},
      {"anthropic/claude-sonnet-5.5", row("Claude Sonnet 5.5", 200000, 128000, true, true, Api::messages)},
      {"anthropic/claude-next", row("anthropic/claude-next", 128000, 16000, false, false, Api::messages)},
      {"anthropic/", row("anthropic/", 128000, 16000, false, false, Api::messages)},
      {"anthropic", row("anthropic", 128000, 16000, false, false, Api::chat)},
      {"Anthropic/claude", row("Anthropic/claude", 128000, 16000, false, false, Api::chat)},
      {"OPENAI/GPT-6-LUNA", row("OPENAI/GPT-6-LUNA", 128000, 16000, false, false, Api::chat)},
  };
  for (const auto& r : rows)
    EXPECT_EQ(engine::default_entry(r.id), r.entry) << r.id;
}

TEST(Plans, TheTableHoldsFiveRecordsInVendorOrder) {
  using providers::PlanVendor;
  using providers::ProviderProtocol;
  const PlanVendor vendors[] = {PlanVendor::openai_chatgpt, PlanVendor::bigmodel_coding,
                                PlanVendor::zai_coding, PlanVendor::kimi_code, PlanVendor::kimi_code_intl};
  const char* names[] = {"ChatGPT Plus / Pro", "GLM Coding Plan (智谱)", "GLM Coding Plan (Z.ai)",
                         "Kimi Code (国内)", "Kimi Code (International)"};
  const char* regions[] = {"global", "cn", "global", "cn", "global"};
  for (std::size_t i = 0; i < std::size(vendors); ++i) {
    const auto& spec = providers::plan_spec(vendors[i]);
    EXPECT_EQ(spec.vendor, vendors[i]);
    EXPECT_EQ(spec.name, names[i]);
    EXPECT_EQ(spec.region, regions[i]);
    EXPECT_EQ(spec.revision, "2026-10-10");
    EXPECT_FALSE(spec.batch_allowed);
    EXPECT_EQ(spec.sign_in, i == 0);
    EXPECT_EQ(spec.api_key, i != 0);
    ASSERT_FALSE(spec.endpoints.empty());
    EXPECT_EQ(spec.endpoints.front().protocol, ProviderProtocol::openai);
    EXPECT_EQ(spec.endpoints.size(), i == 0 ? 1u : 2u);
    for (const auto& endpoint : spec.endpoints) {
      EXPECT_TRUE(endpoint.base_url.starts_with("https://")) << endpoint.base_url;
      EXPECT_FALSE(endpoint.base_url.ends_with("/")) << endpoint.base_url;
      EXPECT_EQ(endpoint.native_openai, i == 0);
    }
    EXPECT_TRUE(spec.usage_page.starts_with("https://"));
    EXPECT_TRUE(spec.docs_page.starts_with("https://"));
  }
  EXPECT_TRUE(providers::plan_spec(PlanVendor::openai_chatgpt).usage_page.ends_with("#settings/Usage"));
  EXPECT_TRUE(providers::plan_spec(PlanVendor::bigmodel_coding)
                  .endpoints[0]
                  .base_url.ends_with("/api/coding/paas/v4"));
  EXPECT_TRUE(providers::plan_spec(PlanVendor::kimi_code).endpoints[1].base_url.ends_with("/coding"));
  // Past the table: the last record.
  EXPECT_EQ(providers::plan_spec(static_cast<PlanVendor>(9)).vendor, PlanVendor::kimi_code_intl);
}

TEST(Plans, EndpointMatchingDropsTrailingSlashesOnly) {
  using providers::PlanVendor;
  using providers::ProviderProtocol;
  const auto& intl = providers::plan_spec(PlanVendor::kimi_code_intl);
  const std::string anthropic(intl.endpoints[1].base_url);
  const std::string openai(intl.endpoints[0].base_url);
  struct Case {
    PlanVendor vendor;
    ProviderProtocol protocol;
    std::string url;
    bool matches;
  };
  std::string upper = anthropic;
  upper[8] = static_cast<char>(std::toupper(upper[8]));
  const Case cases[] = {
      {PlanVendor::kimi_code_intl, ProviderProtocol::anthropic, anthropic, true},
      {PlanVendor::kimi_code_intl, ProviderProtocol::anthropic, anthropic + "///", true},
      {PlanVendor::kimi_code_intl, ProviderProtocol::anthropic, openai, false},
      {PlanVendor::kimi_code_intl, ProviderProtocol::openai, openai + "/", true},
      {PlanVendor::kimi_code_intl, ProviderProtocol::anthropic, upper, false},
      {PlanVendor::kimi_code_intl, ProviderProtocol::anthropic, anthropic + "/v1", false},
      {PlanVendor::kimi_code, ProviderProtocol::anthropic, anthropic, false},
      {PlanVendor::openai_chatgpt, ProviderProtocol::anthropic,
       std::string(providers::plan_spec(PlanVendor::openai_chatgpt).endpoints[0].base_url), false},
      {PlanVendor::openai_chatgpt, ProviderProtocol::anthropic, anthropic, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(providers::plan_endpoint_matches(c.vendor, c.protocol, c.url), c.matches) << c.url;
}

TEST(Plans, VendorsTravelAsTheirKebabNames) {
  using providers::PlanVendor;
  const std::pair<PlanVendor, const char*> names[] = {
      {PlanVendor::openai_chatgpt, "openai-chatgpt"}, {PlanVendor::bigmodel_coding, "bigmodel-coding"},
      {PlanVendor::zai_coding, "zai-coding"},         {PlanVendor::kimi_code, "kimi-code"},
      {PlanVendor::kimi_code_intl, "kimi-code-intl"},
  };
  for (const auto& [vendor, name] : names) {
    EXPECT_EQ(providers::plan_vendor_name(vendor), name);
    EXPECT_EQ(wire::to_json(vendor), "\"" + std::string(name) + "\"");
    auto back = wire::from_json<PlanVendor>("\"" + std::string(name) + "\"");
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, vendor);
  }
  auto unknown = wire::from_json<PlanVendor>(R"("kimi_code")");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("unknown variant `kimi_code`"), std::string::npos);
  EXPECT_NE(unknown.error().message.find("`kimi-code-intl`"), std::string::npos);
}

}  // namespace
