#pragma once
// What the local service can be given: the student's model catalogue (read from the credential reply
// and completed by built-in entries) and the fixed table of the coding plans a student can connect.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/describe/enum.hpp>

#include "gateway/credential.hpp"
#include "wire/traits.hpp"

namespace boost::json {
class value;
}

namespace lyceo_gateway {

BOOST_DESCRIBE_ENUM(Api, chat, messages)
constexpr wire::Enum wire_traits(const Api*) {
  return {.name = "Api"};
}

}  // namespace lyceo_gateway

namespace lyceo_gateway::account {

// The checked catalogue of the reply's "catalog" value (null when the reply has none). Only entries
// for the student's `models` are kept, the first one for an identifier wins, and anything unusable is
// left out without a failure: a model without an entry is described by engine::default_entry.
Catalog read_catalog(const boost::json::value* value, std::span<const std::string> models);

// Catalogue limits.
inline constexpr std::size_t kMaxCatalogEntries = 64;
inline constexpr std::size_t kMaxModelNameChars = 64;
inline constexpr std::uint64_t kMinTokens = 1000;
inline constexpr std::uint64_t kMaxContext = 10000000;

}  // namespace lyceo_gateway::account

namespace lyceo_gateway::engine {

// The entry of a model that the catalogue does not describe: the built-in row of a known model, else
// the identifier as its name, 128000 context, 16000 output, no image, reasoning or attachment, and
// the messages API for "anthropic/" models.
CatalogEntry default_entry(std::string_view id);

}  // namespace lyceo_gateway::engine

namespace lyceo_gateway::providers {

// The API a provider speaks.
enum class ProviderProtocol : std::uint8_t { openai = 0, anthropic = 1 };
BOOST_DESCRIBE_ENUM(ProviderProtocol, openai, anthropic)
constexpr wire::Enum wire_traits(const ProviderProtocol*) {
  return {.name = "ProviderProtocol"};
}

// The coding plans a student can connect as an own provider; the index is the declaration order.
enum class PlanVendor : std::uint8_t {
  openai_chatgpt = 0,
  bigmodel_coding = 1,
  zai_coding = 2,
  kimi_code = 3,
  kimi_code_intl = 4,
};
BOOST_DESCRIBE_ENUM(PlanVendor, openai_chatgpt, bigmodel_coding, zai_coding, kimi_code, kimi_code_intl)
constexpr wire::Enum wire_traits(const PlanVendor*) {
  return wire::Enum{.name = "PlanVendor"}
      .variant("openai_chatgpt", {.rename = "openai-chatgpt"})
      .variant("bigmodel_coding", {.rename = "bigmodel-coding"})
      .variant("zai_coding", {.rename = "zai-coding"})
      .variant("kimi_code", {.rename = "kimi-code"})
      .variant("kimi_code_intl", {.rename = "kimi-code-intl"});
}

inline constexpr std::size_t kPlanVendorCount = 5;

struct PlanEndpoint {
  ProviderProtocol protocol = ProviderProtocol::openai;
  std::string_view base_url;   // https, no trailing "/"
  bool native_openai = false;  // speaks the OpenAI API itself, not a compatible dialect
};

struct PlanSpec {
  PlanVendor vendor = PlanVendor::openai_chatgpt;
  std::string_view name;
  std::string_view region;                  // "global" or "cn"
  std::span<const PlanEndpoint> endpoints;  // the openai endpoint first
  std::string_view usage_page;              // the vendor's page for usage or API keys
  std::string_view docs_page;
  std::string_view revision;  // a date text
  std::string_view family;    // "openai", "glm", "kimi"
  bool sign_in = false;       // connects by signing in through the local service, not by an API key
  bool api_key = false;       // connects with an API key
  bool batch_allowed = false;
};

// The static record of a vendor; an index past the table gives the last record.
const PlanSpec& plan_spec(PlanVendor vendor);

// The wire name ("kimi-code-intl").
std::string_view plan_vendor_name(PlanVendor vendor);

// Whether `url`, without its trailing "/"s, is byte for byte the base URL of the vendor's first
// endpoint for `protocol`; false when the vendor has none.
bool plan_endpoint_matches(PlanVendor vendor, ProviderProtocol protocol, std::string_view url);

}  // namespace lyceo_gateway::providers
