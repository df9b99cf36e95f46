#pragma once
// The local service's server-ready marker: "brevaro:server-ready:" followed by {"port":N}.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace cli {

inline constexpr std::string_view server_ready_prefix = "brevaro:server-ready:";
inline constexpr std::string_view invalid_server_ready = "Invalid sidecar server-ready message";
inline constexpr std::string_view server_ready_zero_port =
    "Sidecar server-ready port must be greater than zero";

// The object of the marker. Not exported to the front end.
struct Ready {
  std::uint16_t port = 0;  // 0 decodes; the marker reader refuses it
};
BOOST_DESCRIBE_STRUCT(Ready, (), (port))
constexpr wire::Record wire_traits(const Ready*) {
  return {.name = "Ready", .deny_unknown_fields = true};
}

// One standard-output line of the local service: nullopt when the line is no marker, the port when
// it is a valid one, otherwise one of the two texts above. Past any leading Unicode white space the
// text after the prefix must begin with "{" (so the array form [N] is refused); the object itself is
// read as JSON, so only JSON white space may stand before, inside and after it.
std::expected<std::optional<std::uint16_t>, std::string> parse_server_ready(std::string_view line);

}  // namespace cli
