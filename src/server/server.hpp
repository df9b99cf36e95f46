#pragma once
// The server block of the configuration that the local service prints for "debug config", and the
// WSL setting.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace server {

// Not exported. Undeclared keys are ignored; the array form is [hostname, port], both present.
struct ServerConfig {
  std::optional<std::string> hostname;
  // 32 bits as the service prints it: values above 65535 decode, so a caller range-checks the port
  // before it builds a URL from it.
  std::optional<std::uint32_t> port;
};
BOOST_DESCRIBE_STRUCT(ServerConfig, (), (hostname, port))
constexpr wire::Record wire_traits(const ServerConfig*) {
  return {.name = "ServerConfig"};
}

// The printed configuration: only its "server" key is read; absent or null is no server block.
struct PrintedConfig {
  std::optional<ServerConfig> server;
};
BOOST_DESCRIBE_STRUCT(PrintedConfig, (), (server))
constexpr wire::Record wire_traits(const PrintedConfig*) {
  return {.name = "PrintedConfig"};
}

// Decodes the printed configuration text: none when it holds no server block.
std::expected<std::optional<ServerConfig>, wire::Error> read_printed_config(std::string_view text);

// Argument `config` of `set_wsl_config`, result of `get_wsl_config`. Undeclared keys are ignored. As
// a command argument the value arrives parsed, so a repeated "enabled" has kept its last value.
struct WslConfig {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(WslConfig, (), (enabled))
constexpr wire::Record wire_traits(const WslConfig*) {
  return {.name = "WslConfig", .module = "verizorodar_uva::server"};
}

}  // namespace server
