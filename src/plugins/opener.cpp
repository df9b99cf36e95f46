#include "plugins/opener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/child_start.hpp"
#include "framework/backend.hpp"
#include "net/url.hpp"
#include "plugins/common.hpp"

extern char** environ;

namespace plugins::opener {

namespace fs = std::filesystem;

namespace {
struct Settings {
  fs::path opener;
};

fs::path configured_opener(const framework::AppHandle& app) {
  if (const auto s = app.try_state<Settings>())
    return s->opener;
  return fs::path(std::string(kDefaultOpener));
}

bool executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::expected<fs::path, std::string> resolve_program(std::string_view program) {
  if (program.empty())
    return std::unexpected("no program named");
  if (program.find('/') != std::string_view::npos) {
    fs::path p(program);
    if (!p.is_absolute())
      return std::unexpected(fmt::format("program `{}` must be named by an absolute path", program));
    if (!executable(p))
      return std::unexpected(fmt::format("program `{}` was not found", program));
    return p;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // Relative PATH entries would make the answer depend on the working folder.
    if (dir.empty() || dir.front() != '/')
      continue;
    fs::path candidate = fs::path(dir) / program;
    if (executable(candidate))
      return candidate;
  }
  return std::unexpected(fmt::format("program `{}` was not found", program));
}

std::expected<void, std::string> spawn_detached(const fs::path& program,
                                                const std::vector<std::string>& args) {
  // Only the standard outputs are shared; the opener keeps none of our other descriptors.
  base::ProgramStart start{.program = program.string(),
                           .argv = args,
                           .environment = base::child_environment(environ),
                           .stdin_fd = -1,
                           .stdout_fd = STDOUT_FILENO,
                           .stderr_fd = STDERR_FILENO};
  auto started = base::start_program(start);
  if (!started)
    return std::unexpected(
        fmt::format("failed to start {}: {}", program.string(), std::strerror(started.error())));
  const pid_t pid = *started;
  // Reaped in the background so no zombie is left; nobody waits for the opener to finish.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::string not_allowed(std::string_view url, std::optional<std::string_view> with) {
  if (with)
    return fmt::format("Not allowed to open url {} with {}", url, *with);
  return fmt::format("Not allowed to open url {}", url);
}

namespace {
std::expected<void, std::string> open_with(const framework::AppHandle& app, std::string target,
                                           std::optional<std::string_view> with) {
  fs::path program;
  if (with) {
    auto p = resolve_program(*with);
    if (!p)
      return std::unexpected(p.error());
    program = *p;
  } else {
    program = configured_opener(app);
  }
  return spawn_detached(program, {program.string(), std::move(target)});
}
}  // namespace

std::expected<void, std::string> open_url(const framework::AppHandle& app, std::string_view url,
                                          std::optional<std::string_view> with) {
  if (url.empty())
    return std::unexpected("no URL to open");
  // The opener program gets the URL as the page's engine and the scope check read it, serialised
  // again, never the page's own text: another parser could read "https://a.test\\@b.test/" as a
  // visit to b.test. A serialised URL also never starts with "-", so no program reads it as an option.
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return std::unexpected(not_allowed(url, with));
  // The default browser of a desktop that the backend stands in for is the backend's own.
  if (!with)
    if (auto handled = app.backend().open_url(parsed->href()))
      return std::move(*handled);
  return open_with(app, parsed->href(), with);
}

std::expected<void, std::string> open_path(const framework::AppHandle& app, const fs::path& path,
                                           std::optional<std::string_view> with) {
  if (path.empty())
    return std::unexpected("no path to open");
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  std::error_code ec;
  if (!fs::exists(absolute, ec))
    return std::unexpected(fmt::format("Path does not exist: {}", absolute.string()));
  return open_with(app, absolute.string(), with);
}

std::expected<void, std::string> reveal_item_in_dir(const framework::AppHandle& app, const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  if (!fs::exists(absolute, ec))
    return std::unexpected(fmt::format("Path does not exist: {}", absolute.string()));
  fs::path folder = fs::is_directory(absolute, ec) ? absolute : absolute.parent_path();
  return open_with(app, folder.string(), std::nullopt);
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const framework::Json&) {
  app.manage(Settings{options_.opener});
  return {};
}

std::vector<std::string> Plugin::init_scripts() const {
  if (!options_.open_links_in_pages)
    return {};
  // Outside links clicked in a page (target "_blank" or another origin) go to the system opener.
  return {R"JS((function () {
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, window.location.href); } catch (_) { return; }
    if (url.origin === window.location.origin && a.target !== '_blank') return;
    if (!/^(https?:|mailto:|tel:)/.test(url.protocol)) return;
    var ipc = window.__BREVARO_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') return;
    e.preventDefault();
    ipc.invoke('plugin:opener|open_url', { url: url.href });
  }, true);
})();)JS"};
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd == "open_url") {
    auto url = detail::string_arg(invoke, "url");
    if (!url) {
      invoke.resolver().reject(detail::missing(invoke, "url", "a string"));
      return true;
    }
    auto with_arg = detail::string_arg(invoke, "with");
    std::optional<std::string_view> with;
    if (with_arg)
      with = *with_arg;
    if (!options_.scope_check) {
      invoke.resolver().reject(not_allowed(*url, with));
      return true;
    }
    if (auto ok = options_.scope_check(invoke, *url, with); !ok) {
      invoke.resolver().reject(ok.error());
      return true;
    }
    auto r = open_url(invoke.app(), *url, with);
    if (r)
      invoke.resolver().resolve(nullptr);
    else
      invoke.resolver().reject(r.error());
    return true;
  }
  if (cmd == "open_path" || cmd == "reveal_item_in_dir") {
    invoke.resolver().reject(detail::not_supported("opener", cmd));
    return true;
  }
  return false;
}

}  // namespace plugins::opener
