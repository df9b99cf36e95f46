#pragma once
// Which windows of other applications computer use may look at, how an application is identified,
// and whether the user's desktop can be captured at all, asked of the installed desktop backend
// (os/desktop.hpp). Every call asks afresh; nothing is cached.
//
// An application's identifier is "windows." followed by the lower-case hexadecimal SHA-256 of its
// executable's canonical path, normalised (a leading "\\?\" removed, "/" turned into "\", and
// lower-cased with the full Unicode rules only where the file system does not tell names apart by
// case: elsewhere "Tool" and "tool" are two applications). The access preferences and the agent name
// applications by it; a path without upper-case letters keeps the identifier it always had.
//
// All functions block briefly and keep no state; captures and the list run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computer/computer.hpp"
#include "os/desktop.hpp"

namespace computer::windows {

inline constexpr std::string_view desktop_text =
    "Computer capture requires your unlocked, active Windows desktop";
inline constexpr std::string_view ordinary_window_text = "Choose an ordinary visible application window";
inline constexpr std::string_view own_windows_text = "Brevaro cannot capture its own windows";
inline constexpr std::string_view untitled_text = "Choose a named application window";
inline constexpr std::string_view system_window_text = "System desktop windows cannot be captured";
inline constexpr std::string_view cloaked_text = "The selected window is not visible on this desktop";
inline constexpr std::string_view too_small_text = "The selected window is too small or unavailable";
inline constexpr std::string_view inaccessible_text =
    "The selected application is inaccessible at this permission level";
inline constexpr std::string_view identity_unavailable_text =
    "The selected application identity is unavailable";
inline constexpr std::string_view invalid_path_text = "The application path is invalid";
inline constexpr std::string_view no_name_text = "The application name is unavailable";
inline constexpr std::string_view unverified_path_text =
    "The application executable path could not be verified";
inline constexpr std::string_view closed_text = "The selected application closed";
inline constexpr std::string_view own_application_text = "Brevaro cannot capture its own application";
inline constexpr std::string_view changed_text =
    "The selected window or application changed; capture it again";
inline constexpr std::string_view foreground_lost_text = "The foreground application changed during capture";

inline constexpr std::int32_t min_window_width = 80;
inline constexpr std::int32_t min_window_height = 60;

struct ApplicationIdentity {
  std::string bundle_id;
  std::string name;
  std::uint64_t started = 0;  // the process's creation time (100-ns units since 1601)
};

// One capturable top-level window of another application, as it was when checked.
struct WindowTarget {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> icon;  // always none here
  bool running = true;
  bool foreground = false;
  os::desktop::WindowHandle handle = 0;
  std::uint64_t started = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::uint32_t pid = 0;

  ComputerApplication application() const;
  ComputerBounds bounds() const;
  // Same process (id and start), same application and same rectangle; the name, the handle and the
  // foreground flag do not count.
  bool same_as(const WindowTarget& other) const;
};

// active, locked (another input desktop, as while the workstation is locked) or unavailable.
ComputerDesktopSession desktop_session();
std::expected<WindowTarget, std::string> check_capture_target(os::desktop::WindowHandle handle);
std::expected<ApplicationIdentity, std::string> application_identity(std::uint32_t pid);
// The chosen window is still the same and the desktop still usable (and, when asked, in front).
std::expected<void, std::string> require_active_desktop(const WindowTarget& target, bool foreground_required);
std::expected<WindowTarget, std::string> foreground_target();
// Every capture target in the order the system reports the windows.
std::vector<WindowTarget> capture_targets();
// The applications with at least one capturable window, without the application's own, sorted by
// lower-cased name (ties in identifier order).
std::expected<std::vector<ComputerApplication>, std::string> list_applications(std::string_view own_id);

// The pieces of the identity, for any path text.
std::string normalize_identity_path(std::string_view canonical_path, bool fold_case);
std::string bundle_id_for(std::string_view canonical_path);
// Whether the file system holding `path` takes names that differ only in case for one: the path with
// the case of its file name's letters swapped names the same file. False for a name without letters
// and for a path that names nothing.
bool folds_case(std::string_view path);
// The file name without its last extension, taking "/" and "\" as separators; none without a name.
std::optional<std::string> file_stem(std::string_view path);
// Full Unicode lower case (the root locale).
std::string unicode_lower(std::string_view text);

}  // namespace computer::windows

namespace computer {

// The blocking body of `computer_applications`: the list for the application's own identifier, then
// the session check the command captured (its code replaces the list).
std::expected<std::vector<ComputerApplication>, std::string> collect_applications(
    std::string_view own_id, const std::function<std::expected<void, std::string>()>& session);

}  // namespace computer
