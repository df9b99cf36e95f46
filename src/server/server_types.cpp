// Out-of-line helpers of the server module's wire types.

#include "net/url.hpp"
#include "server/cli.hpp"
#include "server/server.hpp"
#include "server/ssh_policy.hpp"

namespace cli {

std::expected<std::optional<std::uint16_t>, std::string> parse_server_ready(std::string_view line) {
  if (!line.starts_with(server_ready_prefix))
    return std::nullopt;
  const std::string_view rest = line.substr(server_ready_prefix.size());
  if (!rest.starts_with('{'))
    return std::unexpected(std::string(invalid_server_ready));
  auto ready = wire::from_json<Ready>(rest);
  if (!ready)
    return std::unexpected(std::string(invalid_server_ready));
  if (ready->port == 0)
    return std::unexpected(std::string(server_ready_zero_port));
  return ready->port;
}

}  // namespace cli

namespace server {

std::expected<std::optional<ServerConfig>, wire::Error> read_printed_config(std::string_view text) {
  auto printed = wire::from_json<PrintedConfig>(text);
  if (!printed)
    return std::unexpected(std::move(printed.error()));
  return std::move(printed->server);
}

}  // namespace server

namespace ssh::policy {

bool is_loopback_url(const net::Url& page, const net::Url& development) {
  const std::string& host = development.host();
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    return false;
  const net::Origin dev = development.origin();
  const net::Origin other = page.origin();
  if (dev.opaque || other.opaque)
    return false;
  return dev.scheme == other.scheme && dev.host == other.host && dev.port == other.port;
}

}  // namespace ssh::policy
