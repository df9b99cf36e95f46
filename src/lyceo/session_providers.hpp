#pragma once
// The Lyceo edition's provider vocabulary: sign-in providers, provider protocols, coding-plan vendors,
// the account service's provider list, the plan catalogue and the student's own providers.

#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include "wire/wire.hpp"

namespace lyceo::session {

inline constexpr std::string_view module_path = "verizorodar_uva::lyceo::session";

// The identity provider of a browser sign-in.
enum class LyceoProvider { Google, Github };
BOOST_DESCRIBE_ENUM(LyceoProvider, Google, Github)
constexpr wire::Enum wire_traits(const LyceoProvider*) {
  return {.name = "LyceoProvider", .module = module_path, .rename_all = base::CaseRule::lower};
}

// The API that a model provider speaks.
enum class LyceoProviderProtocol { Openai, Anthropic };
BOOST_DESCRIBE_ENUM(LyceoProviderProtocol, Openai, Anthropic)
constexpr wire::Enum wire_traits(const LyceoProviderProtocol*) {
  return {.name = "LyceoProviderProtocol", .module = module_path, .rename_all = base::CaseRule::lower};
}

// The vendor's coding plan that a provider entry stands for.
enum class LyceoPlanVendor { OpenaiChatgpt, BigmodelCoding, ZaiCoding, KimiCode, KimiCodeIntl };
BOOST_DESCRIBE_ENUM(LyceoPlanVendor, OpenaiChatgpt, BigmodelCoding, ZaiCoding, KimiCode, KimiCodeIntl)
constexpr wire::Enum wire_traits(const LyceoPlanVendor*) {
  return {.name = "LyceoPlanVendor", .module = module_path, .rename_all = base::CaseRule::kebab};
}

// Reply body of GET "/api/auth/lyceo/providers". The entries may be anything; `sign_in_providers`
// keeps the ones it can read.
struct ProvidersBody {
  std::vector<boost::json::value> providers;
};
BOOST_DESCRIBE_STRUCT(ProvidersBody, (), (providers))
constexpr wire::Record wire_traits(const ProvidersBody*) {
  return {.name = "ProvidersBody"};
}

// The providers of the list that read as a LyceoProvider (string or one-key object form), each once,
// in the order of first appearance. Unreadable entries are skipped without an error.
std::vector<LyceoProvider> sign_in_providers(const ProvidersBody& body);

struct LyceoPlanEndpoint {
  LyceoProviderProtocol protocol = LyceoProviderProtocol::Openai;
  std::string base_url;
};
BOOST_DESCRIBE_STRUCT(LyceoPlanEndpoint, (), (protocol, base_url))
constexpr wire::Record wire_traits(const LyceoPlanEndpoint*) {
  return {.name = "LyceoPlanEndpoint", .module = module_path, .rename_all = base::CaseRule::camel};
}

// One entry of the coding-plan catalogue (`lyceo_plans_list`).
struct LyceoPlanSpec {
  LyceoPlanVendor id = LyceoPlanVendor::OpenaiChatgpt;
  std::string name;
  std::string region;
  std::string auth;
  std::vector<LyceoPlanEndpoint> endpoints;
  std::optional<std::string> usage_url;
  std::string docs_url;
  std::string disclosure_key;
  bool batch_allowed = false;
};
BOOST_DESCRIBE_STRUCT(LyceoPlanSpec, (),
                      (id, name, region, auth, endpoints, usage_url, docs_url, disclosure_key, batch_allowed))
constexpr wire::Record wire_traits(const LyceoPlanSpec*) {
  return {.name = "LyceoPlanSpec", .module = module_path, .rename_all = base::CaseRule::camel};
}

// One of the student's own model providers (`lyceo_providers_list`, `lyceo_provider_save`).
struct LyceoCustomProvider {
  std::string id;
  std::string name;
  LyceoProviderProtocol protocol = LyceoProviderProtocol::Openai;
  std::string base_url;
  std::vector<std::string> models;
  std::optional<LyceoPlanVendor> plan;
  bool signed_in = false;
};
BOOST_DESCRIBE_STRUCT(LyceoCustomProvider, (), (id, name, protocol, base_url, models, plan, signed_in))
constexpr wire::Record wire_traits(const LyceoCustomProvider*) {
  return {.name = "LyceoCustomProvider", .module = module_path, .rename_all = base::CaseRule::camel};
}

// Argument `input` of `lyceo_provider_save`. Only `plan` may be left off the array form's end.
struct LyceoCustomProviderInput {
  std::optional<std::string> id;
  std::string name;
  LyceoProviderProtocol protocol = LyceoProviderProtocol::Openai;
  std::string base_url;
  std::optional<std::string> api_key;
  std::vector<std::string> models;
  std::optional<LyceoPlanVendor> plan;
};
BOOST_DESCRIBE_STRUCT(LyceoCustomProviderInput, (), (id, name, protocol, base_url, api_key, models, plan))
constexpr wire::Record wire_traits(const LyceoCustomProviderInput*) {
  return wire::Record{
      .name = "LyceoCustomProviderInput", .module = module_path, .rename_all = base::CaseRule::camel}
      .field("plan", {.defaulted = true});
}

}  // namespace lyceo::session
