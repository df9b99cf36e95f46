#pragma once
// Launching the isolated capture helper: the Windows PowerShell found under the system folder, started
// with a fixed argument vector, an environment of exactly five variables, standard input and output
// as pipes and standard error discarded.
//
// The system folder is a configured path (the place GetSystemDirectory would name): the helper program
// is "<system folder>/WindowsPowerShell/v1.0/powershell.exe" and the system root is its parent. No
// folder is configured by default, so a capture answers that the system folder is unavailable; tests
// configure a temporary one holding the stand-in helper.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.hpp"

namespace os::capture_helper {

// The longest system folder path that is taken (the buffer a system call would fill, in characters).
inline constexpr std::size_t max_system_directory_chars = 32'767;
inline constexpr std::string_view program_below_system = "WindowsPowerShell/v1.0/powershell.exe";

// The process-wide system folder (none: unavailable).
void set_system_directory(std::optional<std::filesystem::path> dir);
std::optional<std::filesystem::path> system_directory();

// The user's temporary folder: $TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_directory();

enum class PlanError { no_system_directory, no_system_root };

struct Plan {
  std::filesystem::path program;
  std::vector<std::string> args;
  Environment environment;
};

// The program, "-NoLogo -NoProfile -NonInteractive -MTA -EncodedCommand <encoded>", and the
// environment SystemRoot and WINDIR (the system root), PATH (the system folder), TEMP and TMP.
std::expected<Plan, PlanError> plan(const std::optional<std::filesystem::path>& system_dir,
                                    std::string encoded_command);

// Starts the planned program with piped input and output; the operating system's text on failure.
std::expected<Child, std::string> start(const Plan& plan);

// Writes all of `bytes` to a pipe; a reader that has gone away is a failure, not a signal.
bool write_all(int fd, std::string_view bytes);

}  // namespace os::capture_helper
