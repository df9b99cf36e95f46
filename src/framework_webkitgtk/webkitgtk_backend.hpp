#pragma once
// The framework backend on GTK 3 and WebKitGTK: every window is a GTK window with its webview, child
// webviews sit over their window's page at their bounds, and the front end is served to the engine
// through the application's custom scheme (see page_bridge.hpp for the scheme and the page calls).
//
// The GTK main loop runs on the application's main thread, in place of the framework's own loop, and
// runs the framework's main-thread jobs. Every backend call may come from any thread: the work is
// handed to the GTK thread and the call returns at once.
//
// This header stays free of GTK and WebKit, so that what includes it links only what it needs.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/backend.hpp"
#include "framework/paths.hpp"

namespace framework_webkitgtk {

// Receives the backend's log lines (one line each, without a newline); none: they go to stderr.
using LogSink = std::function<void(std::string_view line)>;

struct BackendOptions {
  framework::EnvLookup env;
  LogSink log;
  // How long a clipboard read waits for the program that holds the clipboard.
  std::chrono::milliseconds clipboard_wait{std::chrono::seconds(10)};
};

// Whether a display can be reached: DISPLAY or WAYLAND_DISPLAY is set and GTK opens it. Answers
// why not otherwise. GTK is initialised on the calling thread, which must be the one that runs the
// application.
std::expected<void, std::string> open_display(const framework::EnvLookup& env);

// The backend; GTK must have been initialised (open_display) on the thread that will run the app.
std::shared_ptr<framework::Backend> make_webkitgtk_backend(BackendOptions options = {});

// The log line of a page's first paint in a window ("first paint of LABEL after N ms"), timed from
// the start of the process.
std::string first_paint_line(std::string_view label, std::chrono::milliseconds since_start);

// The time since this process started (the kernel's own record of its start).
std::chrono::milliseconds since_process_start();

// Where the engine keeps the profile of a webview whose user-data folder is `requested`: always inside
// the program's own folders, never beside them where another user could read or plant what pages
// keep. A folder already inside the program's configuration, data or local-data folder stays where it
// is; any other is taken by its name, inside the configuration folder. The caches go to the same
// place below the program's cache folder. Every folder on the way is made owner-only (0700) and must
// be this user's own; the error names the folder that is not.
struct EngineFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};
std::expected<EngineFolders, std::string> engine_profile_folders(const framework::PathResolver& paths,
                                                                 const std::filesystem::path& requested);

}  // namespace framework_webkitgtk
