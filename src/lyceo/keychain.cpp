#include "lyceo/keychain.hpp"

namespace lyceo::keychain {

std::string service_name(const framework::AppHandle& app) {
  return app.context().identifier + std::string(service_suffix);
}

std::optional<Loaded> load_session(std::string_view service) {
  (void)service;
  return std::nullopt;
}

bool store_session(std::string_view service, std::string_view username, const base::Secret& token) {
  (void)service, (void)username, (void)token;
  return false;
}

void delete_session(std::string_view service) {
  (void)service;
}

}  // namespace lyceo::keychain
