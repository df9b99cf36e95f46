#pragma once
// Three of the four commands answered inside the dispatcher, on the calling thread: `wsl_path`,
// `open_path` and `check_app_exists` (the local service's settings answer `get_wsl_config`).
//
// They run on the thread that delivers the call and hold it while they work (`wsl_path` waits there
// for its converter process), so every helper program gets a time limit. Programs are started by
// absolute path with an argument vector, never through a shell.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}

namespace inline_commands {

// Refused in every path a page hands over: the operating system would stop reading the path at the NUL
// byte and act on a shorter one ("keep.txt\0.bak" is "keep.txt" to it).
inline constexpr std::string_view kNulInPathText = "The path contains a NUL character";
inline constexpr std::string_view kOptionLikePathText = "A path cannot begin with \"-\"";
inline constexpr std::string_view kHomePathsText = "Only '~' and '~/' WSL home paths are supported";

inline bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Each converter or PowerShell-probe run may take this long before it is killed.
inline constexpr std::chrono::milliseconds kHelperTimeLimit{30'000};

struct InlineOptions {
  // The WSL launcher; found as "wsl" through PATH when absent.
  std::optional<std::filesystem::path> wsl_program;
  std::chrono::milliseconds helper_time_limit = kHelperTimeLimit;
  // An application name to the path of its executable, or none (`os::windows::resolve_app_path` when
  // absent).
  std::function<std::optional<std::string>(std::string_view name)> resolve_app_path;
  // Opens a path with the system's default application, or with the given program (when absent: the
  // opener facility, with xdg-open found through PATH as the default application).
  std::function<std::expected<void, std::string>(const framework::AppHandle& app,
                                                 const std::filesystem::path& path,
                                                 std::optional<std::string_view> program)>
      open;
  // The environment the bodies read ("SystemRoot"); the process's own when absent.
  std::function<std::optional<std::string>(std::string_view name)> env;
};

// The default application lookup: `os::windows::resolve_app_path` with the system's own lookups.
std::optional<std::string> resolve_app_path_default(std::string_view name);

// Opens `path` with `program`, or without one with the desktop's default handler, xdg-open, found
// through PATH (so the user's own choice of handler wins, as it does in a terminal).
std::expected<void, std::string> open_with_default(const framework::AppHandle& app,
                                                   const std::filesystem::path& path,
                                                   std::optional<std::string_view> program);

// The bodies, for the dispatcher and for tests. `open_path` with an application name starts only one of
// a few approved editors, found under its own name; without one the path goes to the default opener.
std::expected<std::string, std::string> wsl_path_body(const InlineOptions& options, std::string_view path,
                                                      bool windows_form);
std::expected<void, std::string> open_path_body(const InlineOptions& options, const framework::AppHandle& app,
                                                std::string_view path,
                                                std::optional<std::string_view> app_name);
bool check_app_exists_body(const InlineOptions& options, std::string_view app_name);

// Installs the three bodies.
void install_inline_commands(ipc::CommandTable& table, InlineOptions options = {});

}  // namespace inline_commands
