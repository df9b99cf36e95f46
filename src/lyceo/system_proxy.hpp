#pragma once
// The request body that the local service sends to the loopback model proxy's route
// "/internal/system-proxy" to learn which system proxy serves a destination.

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace lyceo::system_proxy {

// The route refuses a longer "url".
inline constexpr std::size_t max_url_bytes = 2048;

// Undeclared keys are refused.
struct Input {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(Input, (), (url))
constexpr wire::Record wire_traits(const Input*) {
  return {.name = "Input", .deny_unknown_fields = true};
}

}  // namespace lyceo::system_proxy
