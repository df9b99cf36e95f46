#pragma once
// Small helpers the facilities share for reading IPC arguments and answering.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "framework/app.hpp"

namespace plugins::detail {

inline const framework::Json* arg(const framework::Invoke& invoke, std::string_view key) {
  const auto* obj = invoke.args().if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

inline std::optional<std::string> string_arg(const framework::Invoke& invoke, std::string_view key) {
  const auto* v = arg(invoke, key);
  if (v && v->is_string())
    return std::string(v->as_string());
  return std::nullopt;
}

inline std::string missing(const framework::Invoke& invoke, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, invoke.command(), expected);
}

// The answer for a command this facility has but that the application grants to no page.
inline std::string not_supported(std::string_view facility, std::string_view command) {
  return fmt::format("plugin:{}|{} is not supported on this platform", facility, command);
}

}  // namespace plugins::detail
