#pragma once
// The diagnostics archive: a ZIP on the user's desktop with a JSON report about the installation and
// copies of the newest desktop log files, for the user to send to support.
//
// The IPC layer registers `collect_diagnostics` as `export_archive` run on the blocking pool; the
// folders, the local service program's path and the file manager's reveal come in through `Context`
// so that this module needs neither the framework nor the service supervision.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/time.hpp"

namespace diagnostics {

inline constexpr std::string_view archive_prefix = "brevaro-diagnostics-";
inline constexpr std::string_view desktop_log_prefix = "zuduvodazad-desktop_";
inline constexpr std::size_t max_log_files = 3;
// Child programs of the export get this long before they are killed.
inline constexpr std::chrono::seconds child_time_limit{120};

// One entry of the log folder's listing, as the listing reports it (links not followed).
struct Candidate {
  std::filesystem::path path;
  bool is_directory = false;
  bool is_symlink = false;
  base::WallTime last_write{};
};

// A plain file (not a folder, not a link) whose extension is exactly "log" and whose name, read as
// text with invalid bytes replaced, begins with "zuduvodazad-desktop_". Looks at the candidate only.
bool is_desktop_log(const Candidate& candidate);

// A child program run to its end with empty standard input and both outputs captured. `program` must
// be an absolute path: nothing is looked up on PATH. `extra_env` is added to (or replaces in) this
// process's environment for the child only.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::chrono::milliseconds time_limit = child_time_limit;
};

// {"stderr", "stdout", "success"} for a program that ran (outputs decoded with U+FFFD for invalid
// bytes and trimmed, success for exit code 0), or {"error": the system's text} when it could not be
// started. A program still running at its time limit is killed and answers
// {"error": "<program> did not finish within <n> s"}.
boost::json::object command_output(const Command& command);

// Packs the contents of `source` (not the folder itself) into a new ZIP at `zip_path`, in the form of
// a process-output record: success true, or false with the archiver's message in "stderr". Never
// replaces an existing file.
boost::json::object zip_directory(const std::filesystem::path& source, const std::filesystem::path& zip_path);

template <typename T>
using Source = std::function<std::expected<T, std::string>()>;

struct Context {
  Source<std::filesystem::path> log_dir;      // the application log folder (as logging::init got it)
  Source<std::filesystem::path> desktop_dir;  // the user's desktop folder
  // The local service program's path; may throw (the export cleans up and passes the failure on).
  std::function<std::filesystem::path()> sidecar_program_path;
  // Shows the archive selected in the file manager, given its absolute canonical path.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;

  std::string bundle_id = "ai.kelmora.lyceo";
  std::string version;  // the application version, "3.3.4"
  std::string console;  // "https://" + the web application's host

  std::filesystem::path temp_root;  // where the working folder goes; empty: the system's temp folder
  Command os_version{"/usr/bin/uname", {"-s", "-r", "-v"}};
  std::function<boost::json::object(const std::filesystem::path&, const std::filesystem::path&)> archive =
      zip_directory;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// The name of an archive formed at `t`: "brevaro-diagnostics-YYYYMMDD-HHMMSS-NNNNNNNNN.zip", local time.
std::string archive_name(base::WallTime t);

// The report's JSON text: two-space indent, keys sorted at every level, no final line feed.
// `errors` holds at most the one problem that ended the log step.
struct ReportInput {
  std::string bundle_id;
  std::string version;
  std::string console;
  std::vector<std::string> errors;
  boost::json::object os_version;
  std::filesystem::path sidecar_path;
};
std::expected<std::string, std::string> report_json(const ReportInput& input);

// Copies at most three desktop log files, newest first, into `work`/desktop; answers the problem
// that ended the step, if any ("desktop: …").
std::vector<std::string> collect_logs(const Source<std::filesystem::path>& log_dir,
                                      const std::filesystem::path& work);

// The whole export: answers the archive's path, or the error text that rejects the command.
std::expected<std::string, std::string> export_archive(const Context& context);

}  // namespace diagnostics
