#include "gateway/providers.hpp"

namespace lyceo_gateway::providers {

std::string write_saved(const Saved&) {
  return "{\n  \"providers\": []\n}";
}

std::expected<Saved, std::string> read_saved(std::string_view) {
  return std::unexpected(std::string("providers.json cannot be read yet"));
}

std::optional<std::string> check_name(std::string_view) {
  return std::nullopt;
}
std::optional<std::string> check_base_url(std::string_view) {
  return std::nullopt;
}
std::optional<std::vector<std::string>> check_model_ids(const std::vector<std::string>&) {
  return std::nullopt;
}
std::optional<std::string> check_api_key(std::string_view) {
  return std::nullopt;
}

std::expected<std::string, std::string_view> endpoint_for(ProviderKind, ProviderProtocol, std::string_view) {
  return std::unexpected(std::string_view("LYCEO_INVALID_INPUT"));
}

std::pair<std::string, boost::json::object> provider_entry(const Provider& provider) {
  return {provider.id, {}};
}
std::pair<std::string, boost::json::object> provider_model_entry(std::string_view model_id) {
  return {std::string(model_id), {}};
}

}  // namespace lyceo_gateway::providers
