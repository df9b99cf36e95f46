#include "gateway/destinations.hpp"

#include <array>

#include "os/system_proxy.hpp"

namespace lyceo_gateway::proxy {

namespace {

constexpr std::array<std::string_view, 4> kAuthPaths = {
    "/oauth/token",
    "/api/accounts/oauth/token",
    "/api/accounts/deviceauth/token",
    "/api/accounts/deviceauth/usercode",
};

}  // namespace

bool destination_allowed(const net::Url& url) {
  if (url.href().size() > kMaxDestinationBytes)
    return false;
  if (url.scheme() != "https" || url.port().has_value())
    return false;
  if (!url.username().empty() || !url.password().empty() || url.fragment().has_value())
    return false;
  if (url.host_kind() == net::HostKind::none || url.host_kind() == net::HostKind::empty || url.host().empty())
    return false;
  const std::string& path = url.path();
  if (url.host() == kChatgptServiceHost)
    return path.starts_with(kCodexBackendPrefix);
  if (url.host() == kOpenaiAuthHost) {
    for (std::string_view allowed : kAuthPaths)
      if (path == allowed)
        return true;
  }
  return false;
}

bool bypass_match(std::string_view list, std::string_view host) {
  return windows_proxy::bypass_match(list, host);
}

std::optional<std::string> parse_destination(std::string_view text) {
  static_assert(kMaxDestinationBytes == windows_proxy::kMaxDestinationBytes);
  auto parsed = windows_proxy::parse_destination(text);
  if (!parsed)
    return std::nullopt;
  return std::move(*parsed);
}

}  // namespace lyceo_gateway::proxy
