#pragma once
// The headless backend: windows and webviews are in-memory records and no web engine runs. With
// BREVARO_DRIVER_SOCKET set, a driver listens on that Unix socket (owner-only, same user only) and
// plays the part of the pages: one JSON object per line each way (see the README of the framework).
// While a driver is attached it also plays the desktop's browser: web addresses the program opens go to
// it (an "open" notice, and the list of the "opened" request) instead of to the opener program.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/backend.hpp"

namespace framework {

inline constexpr std::string_view kBackendVariable = "BREVARO_BACKEND";
inline constexpr std::string_view kDriverSocketVariable = "BREVARO_DRIVER_SOCKET";

// Where a window is shown, as a backend that shows windows last saw it: a maximised window is larger
// than its record's (restored) size.
struct ShownBounds {
  Size size;
  Position position;
};
// None for a window the backend has not shown.
using ShownBoundsLookup = std::function<std::optional<ShownBounds>(std::string_view window)>;

// `shown`, when given, is what the driver's window list reports as each window's size and place, and
// `shown_webviews` (by webview label, the place inside its window) as each webview's; the records'
// otherwise.
std::shared_ptr<Backend> make_headless_backend(EnvLookup env = process_env(), ShownBoundsLookup shown = {},
                                               ShownBoundsLookup shown_webviews = {});

// The backend BREVARO_BACKEND names ("headless", the default); any other name is refused.
std::expected<std::shared_ptr<Backend>, std::string> backend_from_env(EnvLookup env = process_env());

}  // namespace framework
