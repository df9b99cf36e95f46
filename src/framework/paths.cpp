#include "framework/paths.hpp"
#include "base/files.hpp"
#include "base/result.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

namespace framework {

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v)
      return std::nullopt;
    return std::string(v);
  };
}

PathResolver::PathResolver(std::string identifier, EnvLookup env)
    : identifier_(std::move(identifier)), env_(env ? std::move(env) : process_env()) {}

namespace {
std::unexpected<std::string> unknown() {
  return base::fail(kUnknownPath);
}

// The folder the user's own list of folders names for `var` (user-dirs.dirs in the configuration
// folder, as xdg-user-dirs writes it), if it names one. Its lines read `XDG_DOWNLOAD_DIR="$HOME/x"`:
// a path in double quotes, absolute or starting with $HOME; a line with escapes counts as none.
std::optional<fs::path> listed_user_dir(const fs::path& config, const fs::path& home, std::string_view var) {
  // Read through a close-on-exec descriptor (a stream's is not), as every file of ours.
  std::istringstream in(base::read_file_bounded(config / "user-dirs.dirs", 1u << 20).value_or(""));
  std::string line;
  const std::string key = std::string(var) + "=\"";
  while (std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
      continue;
    const std::string rest = line.substr(start + key.size());
    const auto end = rest.find('"');
    if (end == std::string::npos)
      continue;
    const std::string value = rest.substr(0, end);
    if (value.find('\\') != std::string::npos)
      continue;
    if (value == "$HOME")
      return home;
    if (value.starts_with("$HOME/"))
      return home / value.substr(6);
    if (fs::path(value).is_absolute())
      return fs::path(value);
  }
  return std::nullopt;
}
}  // namespace

std::expected<fs::path, std::string> PathResolver::home_dir() const {
  auto home = env_("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute())
    return unknown();
  return fs::path(*home);
}

// An XDG variable that is unset, empty or relative is ignored, as the XDG rules say.
std::expected<fs::path, std::string> PathResolver::xdg(std::string_view var,
                                                       std::string_view fallback) const {
  if (auto v = env_(var); v && !v->empty() && fs::path(*v).is_absolute())
    return fs::path(*v);
  auto home = home_dir();
  if (!home)
    return home;
  return *home / fallback;
}

std::expected<fs::path, std::string> PathResolver::app_data_dir() const {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base)
    return base;
  return *base / identifier_;
}
std::expected<fs::path, std::string> PathResolver::app_local_data_dir() const {
  return app_data_dir();
}
std::expected<fs::path, std::string> PathResolver::app_config_dir() const {
  auto base = xdg("XDG_CONFIG_HOME", ".config");
  if (!base)
    return base;
  return *base / identifier_;
}
std::expected<fs::path, std::string> PathResolver::app_cache_dir() const {
  auto base = xdg("XDG_CACHE_HOME", ".cache");
  if (!base)
    return base;
  return *base / identifier_;
}
std::expected<fs::path, std::string> PathResolver::app_log_dir() const {
  auto base = xdg("XDG_STATE_HOME", ".local/state");
  if (!base)
    return base;
  return *base / identifier_ / "logs";
}
std::expected<fs::path, std::string> PathResolver::desktop_dir() const {
  return xdg("XDG_DESKTOP_DIR", "Desktop");
}
std::expected<fs::path, std::string> PathResolver::temp_dir() const {
  if (auto v = env_("TMPDIR"); v && !v->empty() && fs::path(*v).is_absolute())
    return fs::path(*v);
  return fs::path("/tmp");
}
std::expected<fs::path, std::string> PathResolver::runtime_dir() const {
  if (auto v = env_("XDG_RUNTIME_DIR"); v && !v->empty() && fs::path(*v).is_absolute())
    return fs::path(*v);
  return unknown();
}
std::expected<fs::path, std::string> PathResolver::executable_dir() const {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return unknown();
  return exe.parent_path();
}
std::expected<fs::path, std::string> PathResolver::resource_dir() const {
  return executable_dir();
}

std::expected<fs::path, std::string> PathResolver::base(BaseDirectory dir) const {
  switch (dir) {
    case BaseDirectory::cache:
      return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::config:
      return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::data:
    case BaseDirectory::local_data:
      return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::audio:
      return xdg("XDG_MUSIC_DIR", "Music");
    case BaseDirectory::document:
      return xdg("XDG_DOCUMENTS_DIR", "Documents");
    case BaseDirectory::download: {
      // The variable, else the user's own list of folders, else ~/Downloads.
      if (auto v = env_("XDG_DOWNLOAD_DIR"); v && !v->empty() && fs::path(*v).is_absolute())
        return fs::path(*v);
      auto home = home_dir();
      if (!home)
        return home;
      if (auto config = xdg("XDG_CONFIG_HOME", ".config"))
        if (auto listed = listed_user_dir(*config, *home, "XDG_DOWNLOAD_DIR"))
          return *listed;
      return *home / "Downloads";
    }
    case BaseDirectory::picture:
      return xdg("XDG_PICTURES_DIR", "Pictures");
    case BaseDirectory::public_:
      return xdg("XDG_PUBLICSHARE_DIR", "Public");
    case BaseDirectory::video:
      return xdg("XDG_VIDEOS_DIR", "Videos");
    case BaseDirectory::template_:
      return xdg("XDG_TEMPLATES_DIR", "Templates");
    case BaseDirectory::resource:
      return resource_dir();
    case BaseDirectory::temp:
      return temp_dir();
    case BaseDirectory::app_config:
      return app_config_dir();
    case BaseDirectory::app_data:
      return app_data_dir();
    case BaseDirectory::app_local_data:
      return app_local_data_dir();
    case BaseDirectory::app_cache:
      return app_cache_dir();
    case BaseDirectory::app_log:
      return app_log_dir();
    case BaseDirectory::desktop:
      return desktop_dir();
    case BaseDirectory::executable:
      return executable_dir();
    case BaseDirectory::home:
      return home_dir();
    case BaseDirectory::runtime:
      return runtime_dir();
    case BaseDirectory::font:
      return unknown();
  }
  return unknown();
}

std::expected<fs::path, std::string> PathResolver::resolve(BaseDirectory dir, std::string_view path) const {
  auto root = base(dir);
  if (!root)
    return root;
  return confined_join(*root, path);
}

std::expected<fs::path, std::string> confined_join(const fs::path& root, std::string_view relative) {
  constexpr std::string_view kRefused = "path must be relative and stay inside its base folder";
  if (relative.empty() || relative.find('\0') != std::string_view::npos)
    return base::fail(kRefused);
  fs::path rel(relative);
  // A backslash is an ordinary file-name character here, but pages written for Windows use it as a
  // separator; refusing ".." in either spelling keeps them from climbing out.
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return base::fail(kRefused);
  for (const auto& part : rel) {
    auto s = part.string();
    if (s == ".." || s.starts_with("..\\") || s.ends_with("\\..") || s.find("\\..\\") != std::string::npos)
      return base::fail(kRefused);
  }
  return root / rel.lexically_normal();
}

}  // namespace framework
