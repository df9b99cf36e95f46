#pragma once
// The command-line tool a user may have installed in their home folder: at every start its version is
// compared with the application's; installing it is not supported on this platform.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace cli {

inline constexpr std::string_view install_unsupported_text =
    "CLI installation is only supported on macOS & Linux";
// The tool is asked for its version only; one that does not answer within this is stopped.
inline constexpr std::chrono::seconds cli_version_time_limit{10};

// A semantic version: major.minor.patch, then an optional "-" pre-release and "+" build metadata.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// Major, minor and patch numerically; a pre-release sorts before its release; then the build metadata.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// $HOME/.vuvuver/bin/zuvuzeravivi-core, none without HOME.
std::optional<std::filesystem::path> cli_install_path();

// The start-up's sync step; reports only through the log.
void sync_cli_installation(const framework::AppHandle& app,
                           std::chrono::milliseconds time_limit = cli_version_time_limit);

// `install_cli`.
inline std::expected<void, std::string> install_cli() {
  return base::fail(install_unsupported_text);
}

}  // namespace cli
