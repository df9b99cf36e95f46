#pragma once
// The headless backend: windows and webviews are in-memory records and no web engine runs. With
// BREVARO_DRIVER_SOCKET set, a driver listens on that Unix socket (owner-only, same user only) and
// plays the part of the pages: one JSON object per line each way (see the README of the framework).
// While a driver is attached it also plays the desktop's browser: web addresses the program opens go to
// it (an "open" notice, and the list of the "opened" request) instead of to the opener program.

#include <memory>
#include <string_view>

#include "framework/backend.hpp"

namespace framework {

inline constexpr std::string_view kBackendVariable = "BREVARO_BACKEND";
inline constexpr std::string_view kDriverSocketVariable = "BREVARO_DRIVER_SOCKET";

std::shared_ptr<Backend> make_headless_backend(EnvLookup env = process_env());

// The backend BREVARO_BACKEND names ("headless", the default); any other name is refused.
std::expected<std::shared_ptr<Backend>, std::string> backend_from_env(EnvLookup env = process_env());

}  // namespace framework
