#pragma once
// The front end's two platform choices: the direction of a WSL path conversion (argument `mode` of
// `wsl_path`) and the Linux display backend (`set_display_backend`, `get_display_backend`).
// Declared in the library's root module.

#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

enum class WslPathMode { Windows, Linux };
BOOST_DESCRIBE_ENUM(WslPathMode, Windows, Linux)
constexpr wire::Enum wire_traits(const WslPathMode*) {
  return {.name = "WslPathMode", .module = "verizorodar_uva", .rename_all = base::CaseRule::snake};
}

enum class LinuxDisplayBackend { Wayland, Auto };
BOOST_DESCRIBE_ENUM(LinuxDisplayBackend, Wayland, Auto)
constexpr wire::Enum wire_traits(const LinuxDisplayBackend*) {
  return {.name = "LinuxDisplayBackend", .module = "verizorodar_uva", .rename_all = base::CaseRule::camel};
}
