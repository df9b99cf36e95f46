#pragma once
// What the local service is given for a signed-in student: its inline configuration document and its
// environment pairs, built from the signed-in session's values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/catalog.hpp"  // default_entry
#include "gateway/credential.hpp"

namespace lyceo_gateway::engine {

using lyceo_gateway::Api;
using lyceo_gateway::Catalog;
using lyceo_gateway::CatalogEntry;
using lyceo_gateway::ImageModels;

// Borrowed from the signed-in session for the length of one call.
struct EngineInputs {
  std::string proxy_v1_url;  // "http://127.0.0.1:<port>/v1", the gateway handle's v1_url
  std::string token;         // the proxy's local token: a secret, never logged
  std::vector<std::string> models;
  Catalog catalog;
  std::optional<std::string> default_model;  // only when it is one of `models`
  std::optional<ImageModels> image_models;
  bool latex_enabled = false;
  bool citation_enabled = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Offered when the credential names no default, or one the student may not use.
inline constexpr std::string_view kFallbackModel = "kelmora/vanto-1.0";

// base/"lyceo"/"students"/<first 16 bytes of SHA-256(user_id) in lower-case hex>. Creates nothing.
std::filesystem::path student_root(const std::filesystem::path& base, std::string_view user_id);

// The model the local service starts with: `default_model`, else the fallback model, whichever is
// first one of `models`, else the first of `models`; null when `models` is empty.
const std::string* choose_default_model(const std::optional<std::string>& default_model,
                                        const std::vector<std::string>& models);

// The "lyceo" provider's entry for one model: its catalogue entry, or the built-in default entry when
// the catalogue has none.
std::pair<std::string, boost::json::object> model_entry(const std::string& id, const Catalog& catalog);

// The inline configuration document of the local service.
boost::json::value engine_config(const EngineInputs& inputs);

// The 26 environment pairs of the local service, in their fixed order; the document is its first value.
Pairs sidecar_environment(const EngineInputs& inputs, const std::filesystem::path& root);

// The proxy base: `proxy_v1_url` without its trailing "/v1" (repeatedly).
std::string proxy_base(std::string_view proxy_v1_url);

}  // namespace lyceo_gateway::engine
