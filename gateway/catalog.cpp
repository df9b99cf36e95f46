#include "gateway/catalog.hpp"

#include <algorithm>
#include <array>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "wire/wire.hpp"

namespace lyceo_gateway::account {

namespace {

// One element of the reply's "catalog" array.
struct Entry {
  std::string id;
  std::string name;
  std::uint64_t context = 0;
  std::uint64_t output = 0;
  bool image = false;
  bool reasoning = false;
  bool attachment = false;
  Api api = Api::chat;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (id, name, context, output, image, reasoning, attachment, api))
constexpr wire::Record wire_traits(const Entry*) {
  return {.name = "Entry"};
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool acceptable_name(std::string_view name) {
  if (base::trim(name).empty())
    return false;
  std::size_t chars = 0;
  while (!name.empty()) {
    auto decoded = base::utf8_decode_one(name);
    if (!decoded || is_control(decoded->code_point) || ++chars > kMaxModelNameChars)
      return false;
    name.remove_prefix(decoded->length);
  }
  return true;
}

bool acceptable(const Entry& entry, std::span<const std::string> models) {
  return acceptable_name(entry.name) && entry.context >= kMinTokens && entry.context <= kMaxContext &&
         entry.output >= kMinTokens && entry.output <= entry.context &&
         std::find(models.begin(), models.end(), entry.id) != models.end();
}

}  // namespace

Catalog read_catalog(const boost::json::value* value, std::span<const std::string> models) {
  Catalog catalog;
  if (value == nullptr || !value->is_array())
    return catalog;
  const auto& elements = value->get_array();
  // An oversized catalogue is not trimmed: nothing of it is used.
  if (elements.size() > kMaxCatalogEntries)
    return catalog;
  for (const auto& element : elements) {
    auto entry = wire::from_value<Entry>(element);
    if (!entry || !acceptable(*entry, models) || catalog.contains(entry->id))
      continue;
    catalog.emplace(std::move(entry->id), CatalogEntry{.name = std::move(entry->name),
                                                       .context = entry->context,
                                                       .output = entry->output,
                                                       .image = entry->image,
                                                       .reasoning = entry->reasoning,
                                                       .attachment = entry->attachment,
                                                       .api = entry->api});
  }
  return catalog;
}

}  // namespace lyceo_gateway::account

namespace lyceo_gateway::engine {

namespace {

struct KnownModel {
  std::string_view id;
  std::string_view name;
  std::uint64_t context;
  std::uint64_t output;
  bool image_and_attachment;
  bool reasoning;
  Api api;
};

constexpr std::array<KnownModel, 7> kKnownModels{{
    {"openai/gpt-6-luna", "GPT-6 Luna", 272000, 128000, true, true, Api::chat},
    {"openai/gpt-6.1-sol", "GPT-6.1 Sol", 272000, 128000, true, true, Api::chat},
    {"zai/glm-5.3-flash", "GLM 5.3 Flash", 256000, 64000, true, false, Api::chat},
    {"kelmora/vanto-1.0", "Brevaro Vanto 1.0", 256000, 32000, false, false, Api::chat},
    {"deepseek/deepseek-v4-flash", "DeepSeek V4 Flash", 256000, 64000, false, false, Api::chat},
    {"anthropic/claude-haiku-5.5", "Claude Haiku 5.5", 100000, 64000, true, true, Api::messages},
    {"anthropic/claude-sonnet-5.5", "Claude Sonnet 5.5", 200000, 128000, true, true, Api::messages},
}};

}  // namespace

CatalogEntry default_entry(std::string_view id) {
  for (const auto& known : kKnownModels) {
    if (known.id == id)
      return CatalogEntry{.name = std::string(known.name),
                          .context = known.context,
                          .output = known.output,
                          .image = known.image_and_attachment,
                          .reasoning = known.reasoning,
                          .attachment = known.image_and_attachment,
                          .api = known.api};
  }
  return CatalogEntry{.name = std::string(id),
                      .context = 128000,
                      .output = 16000,
                      .api = id.starts_with("anthropic/") ? Api::messages : Api::chat};
}

}  // namespace lyceo_gateway::engine

namespace lyceo_gateway::providers {

namespace {

using P = ProviderProtocol;

constexpr std::array<PlanEndpoint, 1> kChatgptEndpoints{{
    {P::openai, "https://api.openai.com/v1", true},
}};
constexpr std::array<PlanEndpoint, 2> kBigmodelEndpoints{{
    {P::openai, "https://open.bigmodel.cn/api/coding/paas/v4", false},
    {P::anthropic, "https://open.bigmodel.cn/api/anthropic", false},
}};
constexpr std::array<PlanEndpoint, 2> kZaiEndpoints{{
    {P::openai, "https://api.z.ai/api/coding/paas/v4", false},
    {P::anthropic, "https://api.z.ai/api/anthropic", false},
}};
constexpr std::array<PlanEndpoint, 2> kKimiEndpoints{{
    {P::openai, "https://api.moonshot.cn/coding/v1", false},
    {P::anthropic, "https://api.moonshot.cn/coding", false},
}};
constexpr std::array<PlanEndpoint, 2> kKimiIntlEndpoints{{
    {P::openai, "https://api.kimi.com/coding/v1", false},
    {P::anthropic, "https://api.kimi.com/coding", false},
}};

constexpr std::string_view kRevision = "2026-10-10";

const std::array<PlanSpec, kPlanVendorCount> kPlans{{
    {.vendor = PlanVendor::openai_chatgpt,
     .name = "ChatGPT Plus / Pro",
     .region = "global",
     .endpoints = kChatgptEndpoints,
     .usage_page = "https://chatgpt.com/#settings/Usage",
     .docs_page = "https://developers.openai.com/siwc/token-sharing-open-source",
     .revision = kRevision,
     .family = "openai",
     .sign_in = true},
    {.vendor = PlanVendor::bigmodel_coding,
     .name = "GLM Coding Plan (智谱)",
     .region = "cn",
     .endpoints = kBigmodelEndpoints,
     .usage_page = "https://bigmodel.cn/usercenter/proj-mgmt/apikeys",
     .docs_page = "https://docs.bigmodel.cn/cn/coding-plan/quick-start",
     .revision = kRevision,
     .family = "glm",
     .api_key = true},
    {.vendor = PlanVendor::zai_coding,
     .name = "GLM Coding Plan (Z.ai)",
     .region = "global",
     .endpoints = kZaiEndpoints,
     .usage_page = "https://z.ai/manage-apikey/apikey-list",
     .docs_page = "https://docs.z.ai/devpack/overview",
     .revision = kRevision,
     .family = "glm",
     .api_key = true},
    {.vendor = PlanVendor::kimi_code,
     .name = "Kimi Code (国内)",
     .region = "cn",
     .endpoints = kKimiEndpoints,
     .usage_page = "https://www.kimi.com/code/console",
     .docs_page = "https://www.kimi.com/code/docs/",
     .revision = kRevision,
     .family = "kimi",
     .api_key = true},
    {.vendor = PlanVendor::kimi_code_intl,
     .name = "Kimi Code (International)",
     .region = "global",
     .endpoints = kKimiIntlEndpoints,
     .usage_page = "https://www.kimi.com/code/console",
     .docs_page = "https://www.kimi.com/code/docs/",
     .revision = kRevision,
     .family = "kimi",
     .api_key = true},
}};

constexpr std::array<std::string_view, kPlanVendorCount> kVendorNames{
    "openai-chatgpt", "bigmodel-coding", "zai-coding", "kimi-code", "kimi-code-intl"};

std::size_t index_of(PlanVendor vendor) {
  return std::min<std::size_t>(static_cast<std::size_t>(vendor), kPlanVendorCount - 1);
}

}  // namespace

const PlanSpec& plan_spec(PlanVendor vendor) {
  return kPlans[index_of(vendor)];
}

std::string_view plan_vendor_name(PlanVendor vendor) {
  return kVendorNames[index_of(vendor)];
}

bool plan_endpoint_matches(PlanVendor vendor, ProviderProtocol protocol, std::string_view url) {
  const auto& endpoints = plan_spec(vendor).endpoints;
  auto found = std::find_if(endpoints.begin(), endpoints.end(),
                            [&](const PlanEndpoint& e) { return e.protocol == protocol; });
  if (found == endpoints.end())
    return false;
  while (url.ends_with('/'))
    url.remove_suffix(1);
  return url == found->base_url;
}

}  // namespace lyceo_gateway::providers
