#pragma once
// Development runs of the real program that exercise computer use without a desktop of their own:
// a variable names a file describing a stand-in desktop (its session, windows and processes), read
// again whenever it changes, and another how many times faster the control confirmation's waits run.
// Only a development build reads them; in a release build the reading is compiled out, computer use
// looks at the session's own desktop (where it is an X11 one) and every wait keeps its real length.
//
// The desktop file is one JSON object, every key optional:
//   {"session": "active" | "inactive" | "unknown",
//    "inputDesktop": "Default" (or another name; null: the input desktop cannot be opened),
//    "currentPid": 1, "foreground": 10, "activationAllowed": true,
//    "windows": [{"handle": 10, "pid": 200, "titleLength": 6, "className": "Editor",
//                 "rect": [left, top, right, bottom], "visible": true, "minimized": false,
//                 "cloaked": false, "toolWindow": false, "noActivate": false, "owner": 0}],
//    "processes": [{"pid": 200, "imagePath": "/path/to/program", "created": 5}]}
// Windows are listed front to back; a window's root is itself. A file that cannot be read or parsed
// is a desktop without windows whose session is unavailable.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/paths.hpp"
#include "os/desktop.hpp"

namespace computer {

inline constexpr std::string_view development_desktop_variable = "LYCEO_DEV_COMPUTER_DESKTOP";
inline constexpr std::string_view control_sync_speed_variable = "LYCEO_DEV_COMPUTER_CONTROL_SPEED";
// The folder of the application's data folder that stands for the system folder the capture helper
// is started from ("<system folder>/WindowsPowerShell/v1.0/powershell.exe").
inline constexpr std::string_view capture_system_folder = "system";

// The stand-in desktop that `development_desktop_variable` names, when this build reads it.
std::shared_ptr<os::desktop::DesktopBackend> development_desktop(const framework::EnvLookup& env);

// A backend over the description in `file`, read again whenever the file's size or time changes.
std::shared_ptr<os::desktop::DesktopBackend> described_desktop(std::filesystem::path file);

}  // namespace computer
