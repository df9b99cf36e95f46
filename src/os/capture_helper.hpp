#pragma once
// Launching the isolated capture helper: the Windows PowerShell found under the system folder, started
// with a fixed argument vector, an environment of exactly five variables, standard input and output
// as pipes and standard error discarded.
//
// The system folder is a configured path (the place GetSystemDirectory would name): the helper program
// is "<system folder>/WindowsPowerShell/v1.0/powershell.exe" and the system root is its parent. No
// folder is configured by default, so a capture answers that the system folder is unavailable; tests
// configure a temporary one holding the stand-in helper.
//
// On this system the program's own capture helper (`helper_name`, installed beside the executable)
// takes the same request and gives the same result, reading the window's image from the X server and
// its text from the accessibility bus. Once its path is configured (`set_helper_program`), captures
// start it in place of the system folder's program: with no arguments, its own folder as the working
// directory, and of this process's environment only what reaches the display and the buses.

#include <expected>
#include <filesystem>
#include <functional>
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
  std::optional<std::filesystem::path> working_directory;
};

// The program, "-NoLogo -NoProfile -NonInteractive -MTA -EncodedCommand <encoded>", and the
// environment SystemRoot and WINDIR (the system root), PATH (the system folder), TEMP and TMP.
std::expected<Plan, PlanError> plan(const std::optional<std::filesystem::path>& system_dir,
                                    std::string encoded_command);

// The helper of ours beside the executable.
inline constexpr std::string_view helper_name = "lyceo-capture-helper";
// The variables the helper gets when they are set here: the display and its authority file, the
// session bus (through which the accessibility bus is found), the accessibility bus itself and the
// runtime folder that holds the session bus's default socket. Nothing else is passed.
inline constexpr std::string_view helper_variables[] = {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                                        "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

// The process-wide helper program (none: captures start the system folder's program).
void set_helper_program(std::optional<std::filesystem::path> program);
std::optional<std::filesystem::path> helper_program();

// The helper's plan: the program, no arguments, and `helper_variables` as `lookup` answers them.
// Without XAUTHORITY the X libraries would look in $HOME/.Xauthority, so that path is passed as
// XAUTHORITY instead of the home folder.
Plan helper_plan(const std::filesystem::path& program,
                 const std::function<std::optional<std::string>(std::string_view)>& lookup);
// The same with this process's environment.
Plan helper_plan(const std::filesystem::path& program);

// Starts the planned program with piped input and output; the operating system's text on failure.
std::expected<Child, std::string> start(const Plan& plan);

// Writes all of `bytes` to a pipe; a reader that has gone away is a failure, not a signal.
bool write_all(int fd, std::string_view bytes);

}  // namespace os::capture_helper
