#pragma once
// Application names as a person writes them ("code", "Visual Studio Code", "sublime-text", a file
// name with or without ".exe", a full path) turned into the path of an installed executable.
//
// The search, in order: the name itself when it is an absolute path that exists; the program lookup
// (`where`) over a few spellings of the name, where launcher scripts (".cmd", ".bat") lead to the
// executable they start and an executable beside the found file may stand for it; finally the
// registry's App Paths keys. Nothing is kept between calls.
//
// The search runs on the thread that asks (the commands are answered on the window thread), so the
// lookups together get one time limit; a lookup that has not answered by then counts as not found.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os::windows {

// All program lookups of one resolution together may take this long.
inline constexpr std::chrono::milliseconds kLookupTimeLimit{5'000};

enum class RegistryRoot { current_user, local_machine };

// A registry value as it is stored: its type (1 text, 2 text with variables, others skipped) and its
// bytes (UTF-16, little-endian).
struct RegistryValue {
  std::uint32_t type = 0;
  std::string bytes;
};

struct AppPathSystem {
  // The lookup of one candidate name: the program's standard output when it ran and exited with
  // code 0, nothing otherwise. `time_limit` is what is left of the resolution's limit. By default the
  // program `where` found through PATH runs; without one, PATH itself is searched in the same way.
  std::function<std::optional<std::string>(std::string_view candidate, std::chrono::milliseconds time_limit)>
      where;
  // The default value of a key below the root; nothing when the key or value is missing. There is no
  // registry on this platform by default.
  std::function<std::optional<RegistryValue>(RegistryRoot root, std::string_view subkey)> read_default_value;
  // The environment for "%NAME%" references; the process's own when absent.
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::chrono::milliseconds time_limit = kLookupTimeLimit;
};

// The path of the executable `name` stands for, or nothing (always nothing for a name with a NUL byte).
std::optional<std::string> resolve_app_path(std::string_view name, const AppPathSystem& system = {});

// --- The pieces of the search, for tests ----------------------------------------------------------

// White space trimmed at both ends, then every double quote at either end.
std::string_view clean_name(std::string_view name);
// The ASCII letters and digits of `text`, letters lowercased.
std::string compact_key(std::string_view text);
// Every run of characters other than ASCII letters and digits made one "_", "_" trimmed at the ends.
std::string slug(std::string_view lowered);
// Adds the cleaned `text` unless it is empty or already present (ASCII case-insensitive).
void push_candidate(std::vector<std::string>& list, std::string_view text);
// The names given to the program lookup, in order.
std::vector<std::string> candidates(std::string_view name);
// The executable a command line starts ("C:\App\app.exe" of '"C:\App\app.exe" --flag'), or nothing.
std::optional<std::string> executable_in_command(std::string_view text);
// "%NAME%" replaced by the variable's value in one pass; "%%" is one "%"; unknown names stay.
std::string expand_env_vars(std::string_view text, const AppPathSystem& system = {});
// The executable a launcher script starts, when it names one that exists.
std::optional<std::string> shim_target(const std::string& script, const AppPathSystem& system = {});
// The paths in a lookup's output: lines, decoded lossily, trimmed, empty ones skipped.
std::vector<std::string> output_lines(std::string_view bytes);

}  // namespace os::windows
