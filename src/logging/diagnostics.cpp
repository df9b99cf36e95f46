#include "logging/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <zip.h>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "base/child_start.hpp"
#include "base/late_library.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "logging/internal.hpp"
#include "wire/json.hpp"

extern char** environ;

namespace diagnostics {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

std::string lossy(std::string_view bytes) {
  return base::utf8_valid(bytes) ? std::string(bytes) : base::utf8_lossy(bytes);
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(base::trim(lossy(bytes)));
}

boost::json::object error_record(std::string text) {
  boost::json::object record;
  record["error"] = text;
  return record;
}

boost::json::object output_record(std::string_view err, std::string_view out, bool success) {
  boost::json::object record;
  record["stderr"] = trimmed_text(err);
  record["stdout"] = trimmed_text(out);
  record["success"] = success;
  return record;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

// The working folder: made unique under the temp root, removed with everything in it on every exit.
class WorkingFolder {
 public:
  static std::expected<WorkingFolder, std::string> create(const fs::path& root_hint) {
    std::error_code ec;
    fs::path root = root_hint.empty() ? fs::temp_directory_path(ec) : root_hint;
    if (ec)
      return std::unexpected(ec.message());
    std::string pattern = (root / "brevaro-diagnostics-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(system_text(errno));
    return WorkingFolder(pattern);
  }
  WorkingFolder(WorkingFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~WorkingFolder() {
    if (path_.empty())
      return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkingFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

base::WallTime to_wall(const struct timespec& ts) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

const char* cpu_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

bool is_desktop_log(const Candidate& candidate) {
  if (candidate.is_symlink || candidate.is_directory)
    return false;
  // The entry's own name, as bytes; a path ending in ".." or "." names no file.
  std::string name = candidate.path.filename().native();
  if (name.empty() || name == "." || name == "..")
    return false;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    return false;
  if (std::string_view(name).substr(dot + 1) != "log")
    return false;
  return lossy(name).starts_with(desktop_log_prefix);
}

boost::json::object command_output(const Command& command) {
  if (!command.program.is_absolute())
    return error_record(system_text(ENOENT));

  // The child's environment: ours, with the extra variables added or replaced.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(command.extra_env.begin(), command.extra_env.end(), [&](const auto& kv) {
      return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
    });
    if (!replaced)
      env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.extra_env)
    env.push_back(name + "=" + value);
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return error_record(system_text(errno));
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return error_record(system_text(errno));
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  base::ProgramStart start{.program = command.program.string(),
                           .argv = std::move(argv),
                           .environment = std::move(env),
                           .stdin_fd = -1,
                           .stdout_fd = out_write.fd,
                           .stderr_fd = err_write.fd};
  auto started = base::start_program(start);
  if (!started)
    return error_record(system_text(started.error()));
  const pid_t pid = *started;
  out_write.reset();
  err_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  std::string out, err;
  bool timed_out = false;
  char buffer[8192];
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      timed_out = true;  // cannot watch the child any more: end it rather than hang
      break;
    }
    Fd* ends[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }

  int status = 0;
  if (timed_out) {
    // The program (or one it started that kept its outputs) is still going.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    auto seconds = std::chrono::duration<double>(command.time_limit).count();
    return error_record(fmt::format("{} did not finish within {:g} s", command.program.string(), seconds));
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output_record(err, out, success);
}

boost::json::object zip_directory(const fs::path& source, const fs::path& zip_path) {
  // The archive holds the logs, so it is made owner-only from its first byte: an empty archive is
  // created 0600 here (refusing one that exists), and the library then writes its temporary file
  // with that file's mode before renaming it into place.
  {
    static constexpr char empty_archive[22] = {'P', 'K', 5, 6};
    int fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return output_record(system_text(errno), "", false);
    Fd owner{fd};
    if (::write(fd, empty_archive, sizeof empty_archive) != static_cast<ssize_t>(sizeof empty_archive))
      return output_record(system_text(errno), "", false);
  }
  // The archive library is opened on first use: a missing one is this export's error.
  if (auto why = base::late::unavailable(base::late::Library::zip))
    return output_record("The archive library cannot be used: " + *why, "", false);
  int code = 0;
  zip_t* archive = zip_open(zip_path.c_str(), 0, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return output_record(text, "", false);
  }
  auto fail = [&](std::string text) {
    zip_discard(archive);
    return output_record(text, "", false);
  };
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec)
    return fail(source.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end());
  for (const auto& path : entries) {
    std::string name = path.lexically_relative(source).generic_string();
    std::error_code type_ec;
    if (fs::is_directory(fs::symlink_status(path, type_ec))) {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_GUESS) < 0)
        return fail(zip_strerror(archive));
      continue;
    }
    zip_source_t* file = zip_source_file(archive, path.c_str(), 0, -1);
    if (file == nullptr)
      return fail(zip_strerror(archive));
    if (zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_GUESS) < 0) {
      zip_source_free(file);
      return fail(zip_strerror(archive));
    }
  }
  if (zip_close(archive) != 0)
    return fail(zip_strerror(archive));
  return output_record("", "", true);
}

std::string archive_name(base::WallTime t) {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::floor<std::chrono::seconds>(t))
          .count();
  return fmt::format("{}{}-{:09}.zip", archive_prefix, base::format_local(t, "%Y%m%d-%H%M%S"), nanos);
}

std::vector<std::string> collect_logs(const Source<fs::path>& log_dir_source, const fs::path& work) {
  auto log_dir = log_dir_source();
  if (!log_dir)
    return {"desktop: " + log_dir.error()};

  std::error_code ec;
  fs::directory_iterator it(*log_dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory)
    return {};
  if (ec)
    return {"desktop: " + log_dir->string() + ": " + ec.message()};
  std::vector<Candidate> logs;
  for (; it != end; it.increment(ec)) {
    if (ec)
      return {"desktop: " + ec.message()};
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0)
      return {"desktop: " + system_text(errno)};
    Candidate candidate{it->path(), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), to_wall(st.st_mtim)};
    if (is_desktop_log(candidate))
      logs.push_back(std::move(candidate));
  }
  if (ec)
    return {"desktop: " + ec.message()};
  std::sort(logs.begin(), logs.end(), [](const Candidate& a, const Candidate& b) {
    if (a.last_write != b.last_write)
      return a.last_write > b.last_write;
    return a.path > b.path;
  });

  fs::path desktop = work / "desktop";
  if (auto failed = logging::detail::create_owner_only_dirs(desktop))
    return {"desktop: " + failed.message()};
  for (std::size_t i = 0; i < logs.size() && i < max_log_files; ++i) {
    fs::path copy = desktop / logs[i].path.filename();
    fs::copy_file(logs[i].path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return {"desktop: " + logs[i].path.string() + ": " + ec.message()};
    // An older log may be readable by others; its copy, and so its archive entry, is not.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  return {};
}

std::expected<std::string, std::string> report_json(const ReportInput& input) {
  const std::string& path_bytes = input.sidecar_path.native();
  if (!base::utf8_valid(path_bytes)) {
    return std::unexpected("The local service path is not valid Unicode: " + base::utf8_lossy(path_bytes));
  }
  boost::json::object sidecar;
  struct stat st {};
  if (::stat(input.sidecar_path.c_str(), &st) == 0) {
    sidecar["error"] = nullptr;
    sidecar["executable"] = S_ISREG(st.st_mode);
    sidecar["size"] = static_cast<std::uint64_t>(st.st_size);
  } else {
    sidecar["error"] = system_text(errno);
    sidecar["executable"] = false;
    sidecar["size"] = nullptr;
  }
  sidecar["logs"] = "desktop/zuduvodazad-desktop_*.log";
  sidecar["logs_description"] =
      "Live sidecar stderr is captured in the desktop logs. Standalone CLI log files are not collected.";
  sidecar["path"] = path_bytes;

  boost::json::array errors;
  for (const auto& e : input.errors)
    errors.emplace_back(e);

  boost::json::object report;
  report["build_id"] = "unknown";
  report["bundle_id"] = input.bundle_id;
  report["channel"] = input.bundle_id == "ai.kelmora.lyceo" ? "stable" : "local";
  report["commit"] = "unknown";
  report["console"] = input.console;
  report["cpu_arch"] = cpu_arch();
  report["errors"] = std::move(errors);
  report["os"] = "linux";
  report["os_version"] = input.os_version;
  report["rosetta_translated"] = false;
  report["sidecar"] = std::move(sidecar);
  report["version"] = input.version;
  try {
    return wire::write_pretty_sorted(report);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

std::expected<std::string, std::string> export_archive(const Context& context) {
  auto work = WorkingFolder::create(context.temp_root);
  if (!work)
    return std::unexpected(work.error());

  std::vector<std::string> errors = collect_logs(context.log_dir, work->path());
  fs::path sidecar = context.sidecar_program_path();
  boost::json::object os_version = command_output(context.os_version);

  auto report = report_json({context.bundle_id, context.version, context.console, std::move(errors),
                             std::move(os_version), sidecar});
  if (!report)
    return std::unexpected(report.error());
  {
    fs::path report_path = work->path() / "report.json";
    int fd = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return std::unexpected(system_text(errno));
    Fd owner{fd};
    std::string_view rest(*report);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return std::unexpected(n < 0 ? system_text(errno) : std::string("failed to write whole buffer"));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  auto desktop = context.desktop_dir();
  if (!desktop)
    return std::unexpected(desktop.error());
  if (auto failed = logging::detail::create_owner_only_dirs(*desktop))
    return std::unexpected(failed.message());
  std::error_code ec;

  fs::path archive = *desktop / archive_name(context.clock->wall_now());
  bool existed = fs::exists(fs::symlink_status(archive, ec));
  boost::json::object record = context.archive(work->path(), archive);
  const boost::json::value* success = record.if_contains("success");
  if (success && success->is_bool() && success->get_bool()) {
    fs::path shown = fs::canonical(fs::absolute(archive, ec), ec);
    if (ec)
      shown = archive;
    std::string text = lossy(archive.native());
    if (auto revealed = context.reveal(shown); !revealed) {
      return std::unexpected("Saved " + text + ", but failed to reveal it: " + revealed.error());
    }
    return text;
  }
  // Never remove a file this export did not make.
  if (!existed)
    fs::remove(archive, ec);
  return std::unexpected("Failed to create diagnostics archive: " + wire::write(record));
}

}  // namespace diagnostics
