#pragma once
// What the local service is given for a signed-in student: its inline configuration document and its
// environment pairs, built from the signed-in session's values.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "gateway/catalog.hpp"  // default_entry
#include "gateway/credential.hpp"
#include "gateway/gateway_handle.hpp"

namespace lyceo_gateway::engine {

using lyceo_gateway::Api;
using lyceo_gateway::Catalog;
using lyceo_gateway::CatalogEntry;
using lyceo_gateway::ImageModels;

// Borrowed from the signed-in session for the length of one call.
struct EngineInputs {
  std::string proxy_v1_url;  // "http://127.0.0.1:<port>/v1"
  std::string token;         // the gateway's local access token
  std::vector<std::string> models;
  Catalog catalog;
  std::optional<std::string> default_model;
  std::optional<ImageModels> image_models;
  bool latex_enabled = false;
  bool citation_enabled = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// base/"lyceo"/"students"/<first 16 bytes of SHA-256(user_id) in lower-case hex>.
std::filesystem::path student_root(const std::filesystem::path& base, std::string_view user_id);

// The inline configuration document of the local service.
boost::json::value engine_config(const EngineInputs& inputs);

// The 26 environment pairs of the local service, in their fixed order.
Pairs sidecar_environment(const EngineInputs& inputs, const std::filesystem::path& root);

// "http://127.0.0.1:<port>/internal/system-proxy" while the gateway serves that route.
std::optional<std::string> system_proxy_url(const GatewayHandle& gateway);

// The proxy base: `proxy_v1_url` without its trailing "/v1" (repeatedly).
std::string proxy_base(std::string_view proxy_v1_url);

// Compact JSON with every object's members in ascending byte order of their names.
std::string sorted_compact(const boost::json::value& value);

}  // namespace lyceo_gateway::engine
