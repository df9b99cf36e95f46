#include "desktop/inline_commands.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "desktop/app_path.hpp"
#include "desktop/commands.hpp"
#include "ipc/command_table.hpp"
#include "os/process.hpp"
#include "plugins/opener.hpp"

namespace inline_commands {

using ipc::AppHandle;
using ipc::Cmd;
using ipc::Fallible;

namespace fs = std::filesystem;

namespace {

using os::windows::clean_name;

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(base::trim(base::utf8_lossy(bytes)));
}

std::expected<fs::path, std::string> wsl_program(const InlineOptions& options) {
  if (options.wsl_program)
    return *options.wsl_program;
  auto found = plugins::opener::resolve_program("wsl");
  if (!found)
    return std::unexpected(os::os_error_text(ENOENT));
  return *found;
}

std::optional<std::string> env_of(const InlineOptions& options, std::string_view name) {
  if (options.env)
    return options.env(name);
  if (const char* v = std::getenv(std::string(name).c_str()))
    return std::string(v);
  return std::nullopt;
}

// Runs the WSL launcher with `args`.
std::expected<os::Captured, std::string> run_wsl(const InlineOptions& options,
                                                 std::vector<std::string> args) {
  auto program = wsl_program(options);
  if (!program)
    return std::unexpected(program.error());
  os::SpawnOptions spawn;
  spawn.program = *program;
  spawn.args = std::move(args);
  spawn.environment = os::Environment::inherit();
  return os::run_capture(spawn, options.helper_time_limit);
}

// The conversion's answer: its output, or its error output ("wslpath failed" when it printed none).
std::expected<std::string, std::string> conversion_result(
    const std::expected<os::Captured, std::string>& run) {
  if (!run)
    return std::unexpected("Failed to run wslpath: " + run.error());
  if (run->timed_out || run->status.code != 0) {
    std::string err = decoded_trimmed(run->stderr_bytes);
    return std::unexpected(err.empty() ? std::string("wslpath failed") : err);
  }
  return decoded_trimmed(run->stdout_bytes);
}

bool is_powershell(std::string_view program) {
  auto slash = program.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (!base::utf8_valid(last))
    return false;
  return base::ascii_iequals(last, "powershell") || base::ascii_iequals(last, "powershell.exe");
}

// A Windows path naming an existing file or folder; WSL paths ("/..." and "~...") are converted first.
std::expected<fs::path, std::string> validate_path(const InlineOptions& options, std::string_view given) {
  if (base::trim(given).empty() || given.find('\0') != std::string_view::npos)
    return std::unexpected("Path is empty or invalid");
  std::string path(given);
  if (path.starts_with('/') || path.starts_with('~')) {
    if (path.starts_with('~')) {
      auto home_run = run_wsl(options, {"-e", "/usr/bin/printenv", "HOME"});
      if (!home_run)
        return std::unexpected("Failed to read WSL HOME: " + home_run.error());
      if (home_run->timed_out || home_run->status.code != 0)
        return std::unexpected("Failed to read WSL HOME");
      std::string home = decoded_trimmed(home_run->stdout_bytes);
      while (home.ends_with('/'))
        home.pop_back();
      if (home.empty() || !home.starts_with('/'))
        return std::unexpected("WSL returned an invalid HOME directory");
      if (path == "~")
        path = home;
      else if (path.starts_with("~/"))
        path = home + "/" + path.substr(2);
      else
        return std::unexpected(std::string(kHomePathsText));
    }
    auto converted = conversion_result(run_wsl(options, {"-e", "/usr/bin/wslpath", "-w", path}));
    if (!converted)
      return std::unexpected(converted.error());
    path = *converted;
  }
  fs::path p(path);
  if (!p.is_absolute())
    return std::unexpected("Path must be absolute");
  std::error_code ec;
  auto link = fs::symlink_status(p, ec);
  auto target = fs::status(p, ec);
  if (ec || !fs::exists(target))
    return std::unexpected("Path does not exist or cannot be accessed");
  if (fs::is_symlink(link) || !(fs::is_regular_file(target) || fs::is_directory(target)))
    return std::unexpected("Path must be a file or directory");
  return p;
}

// The editors a page may name to open a path with. The page chooses both the program and the path, so
// any other program (a shell, an interpreter, a deleting tool) would let it run a file it wrote itself.
// A name is matched as a bare executable name, in any case, with or without ".exe"; the program is then
// looked up under the list's own spelling, so a name with a folder in it never reaches the lookup.
constexpr std::array<std::string_view, 5> kApprovedEditors = {"code", "notepad", "notepad++", "sublime_text",
                                                              "powershell"};
constexpr std::string_view kNotApprovedEditor = "Only approved Windows editors can open paths";
constexpr std::string_view kEditorNotInstalled = "The requested editor is not installed";

// The approved editor `name` stands for. Any path to PowerShell counts as PowerShell: the console that
// starts is always the system's own copy, never the program named.
std::optional<std::string_view> approved_editor(std::string_view name) {
  if (is_powershell(name))
    return "powershell";
  if (name.find_first_of("/\\:") != std::string_view::npos)
    return std::nullopt;
  for (std::string_view editor : kApprovedEditors) {
    if (base::ascii_iequals(name, editor))
      return editor;
    if (name.size() == editor.size() + 4 && base::ascii_iequals(name.substr(0, editor.size()), editor) &&
        base::ascii_iequals(name.substr(editor.size()), ".exe"))
      return editor;
  }
  return std::nullopt;
}

std::expected<void, std::string> launch_powershell(const InlineOptions& options, std::string_view given) {
  auto path = validate_path(options, given);
  if (!path)
    return std::unexpected(path.error());
  std::error_code ec;
  fs::path dir = fs::is_directory(*path, ec) ? *path : path->parent_path();
  if (dir.empty())
    return std::unexpected("Path has no parent directory");
  auto root = env_of(options, "SystemRoot");
  if (!root)
    return std::unexpected("Windows system directory is unavailable");
  fs::path program = fs::path(*root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  if (!program.is_absolute() || !fs::is_regular_file(program, ec))
    return std::unexpected("Windows PowerShell is unavailable");
  os::SpawnOptions spawn;
  spawn.program = program;
  spawn.args = {"-NoExit"};
  spawn.environment = os::Environment::inherit();
  spawn.working_directory = dir;
  spawn.pipe_output = false;
  auto child = os::spawn(spawn);
  if (!child)
    return std::unexpected("Failed to start PowerShell: " + child.error());
  // The console lives on its own; a thread reaps it when it ends.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

}  // namespace

std::expected<void, std::string> open_with_default(const framework::AppHandle& app, const fs::path& path,
                                                   std::optional<std::string_view> program) {
  std::string handler;
  if (!program) {
    auto found = plugins::opener::resolve_program("xdg-open");
    if (!found)
      return std::unexpected(found.error());
    handler = found->string();
    program = handler;
  }
  return plugins::opener::open_path(app, path, program);
}

std::optional<std::string> resolve_app_path_default(std::string_view name) {
  return os::windows::resolve_app_path(name);
}

std::expected<std::string, std::string> wsl_path_body(const InlineOptions& options, std::string_view path,
                                                      bool windows_form) {
  const std::string mode = windows_form ? "-w" : "-u";
  if (has_nul(path))
    return std::unexpected(std::string(kNulInPathText));
  // The converter reads an argument that begins with "-" as an option of its own.
  if (path.starts_with('-'))
    return std::unexpected(std::string(kOptionLikePathText));
  if (path.starts_with('~')) {
    // "~" is the home folder only alone or before "/": "~name" would be another user's home.
    if (path != "~" && !path.starts_with("~/"))
      return std::unexpected(std::string(kHomePathsText));
    // The path reaches the shell only as a positional parameter, never as script text.
    return conversion_result(run_wsl(
        options, {"-e", "sh", "-lc", "exec wslpath \"$0\" \"$HOME$1\"", mode, std::string(path.substr(1))}));
  }
  return conversion_result(run_wsl(options, {"-e", "wslpath", mode, std::string(path)}));
}

std::expected<void, std::string> open_path_body(const InlineOptions& options, const framework::AppHandle& app,
                                                std::string_view path,
                                                std::optional<std::string_view> app_name) {
  auto open = [&](std::optional<std::string_view> program) -> std::expected<void, std::string> {
    auto r = options.open ? options.open(app, fs::path(path), program)
                          : open_with_default(app, fs::path(path), program);
    if (!r)
      return std::unexpected("Failed to open path: " + r.error());
    return {};
  };
  if (has_nul(path))
    return std::unexpected("Failed to open path: " + std::string(kNulInPathText));
  if (!app_name)
    return open(std::nullopt);
  auto editor = approved_editor(clean_name(*app_name));
  if (!editor)
    return std::unexpected(std::string(kNotApprovedEditor));
  if (*editor == "powershell")
    return launch_powershell(options, path);
  auto resolved =
      options.resolve_app_path ? options.resolve_app_path(*editor) : resolve_app_path_default(*editor);
  if (!resolved)
    return std::unexpected(std::string(kEditorNotInstalled));
  return open(std::string_view(*resolved));
}

bool check_app_exists_body(const InlineOptions& options, std::string_view app_name) {
  auto r = options.resolve_app_path ? options.resolve_app_path(app_name) : resolve_app_path_default(app_name);
  return r.has_value();
}

void install_inline_commands(ipc::CommandTable& table, InlineOptions options) {
  auto opts = std::make_shared<const InlineOptions>(std::move(options));
  table.set_body<Cmd::open_path>(
      [opts](AppHandle app, std::string path, std::optional<std::string> app_name) -> Fallible<void> {
        return open_path_body(*opts, app, path,
                              app_name ? std::optional<std::string_view>(*app_name) : std::nullopt);
      });
  table.set_body<Cmd::wsl_path>([opts](std::string path, std::optional<WslPathMode> mode) {
    return wsl_path_body(*opts, path, mode == WslPathMode::Windows);
  });
  table.set_body<Cmd::check_app_exists>(
      [opts](std::string name) { return check_app_exists_body(*opts, name); });
}

}  // namespace inline_commands
