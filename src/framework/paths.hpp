#pragma once
// Where the application keeps its files.
//
// The Windows known folders map to the XDG base directories, each under the application identifier:
// data and local data in $XDG_DATA_HOME, configuration in $XDG_CONFIG_HOME, cache in $XDG_CACHE_HOME,
// logs in $XDG_STATE_HOME/<identifier>/logs; each variable falls back to its XDG default under $HOME
// when it is unset or not absolute. The desktop is XDG_DESKTOP_DIR or $HOME/Desktop.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

// The base folders a page may ask for by number (the numbering is part of the page-side API).
enum class BaseDirectory : int {
  audio = 1,
  cache = 2,
  config = 3,
  data = 4,
  local_data = 5,
  document = 6,
  download = 7,
  picture = 8,
  public_ = 9,
  video = 10,
  resource = 11,
  temp = 12,
  app_config = 13,
  app_data = 14,
  app_local_data = 15,
  app_cache = 16,
  app_log = 17,
  desktop = 18,
  executable = 19,
  font = 20,
  home = 21,
  runtime = 22,
  template_ = 23,
};

// Reads one environment variable; tests hand in their own view instead of changing the process's.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

class PathResolver {
 public:
  // `identifier` names the application's folders ("ai.kelmora.lyceo").
  explicit PathResolver(std::string identifier, EnvLookup env = process_env());

  const std::string& identifier() const { return identifier_; }

  // Every failure is "unknown path" (no home folder, or a folder this platform does not have).
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  std::expected<std::filesystem::path, std::string> app_log_dir() const;
  std::expected<std::filesystem::path, std::string> desktop_dir() const;
  std::expected<std::filesystem::path, std::string> home_dir() const;
  std::expected<std::filesystem::path, std::string> temp_dir() const;
  std::expected<std::filesystem::path, std::string> runtime_dir() const;
  std::expected<std::filesystem::path, std::string> executable_dir() const;
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  std::expected<std::filesystem::path, std::string> base(BaseDirectory dir) const;
  // `base(dir)` joined with a relative `path`; a path that is absolute or climbs out with ".." is
  // refused ("path must be relative and stay inside its base folder").
  std::expected<std::filesystem::path, std::string> resolve(BaseDirectory dir, std::string_view path) const;

 private:
  std::expected<std::filesystem::path, std::string> xdg(std::string_view var,
                                                        std::string_view fallback) const;
  std::string identifier_;
  EnvLookup env_;
};

inline constexpr std::string_view kUnknownPath = "unknown path";

// Joins `relative` under `root`, refusing absolute paths, empty input and any ".." component. The
// lexical check is the whole rule: symbolic links inside the root are the owner's own business.
std::expected<std::filesystem::path, std::string> confined_join(const std::filesystem::path& root,
                                                                std::string_view relative);

}  // namespace framework
