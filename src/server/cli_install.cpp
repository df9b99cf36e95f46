#include "server/cli_install.hpp"

#include <stdlib.h>

#include <charconv>

#include "base/result.hpp"
#include "base/text.hpp"
#include "logging/logging.hpp"
#include "os/process.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCliTarget = "verizorodar_uva::cli";
constexpr std::string_view kRootTarget = "verizorodar_uva";

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (!all_digits(s))
    return std::unexpected("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s.front() == '0')
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::unexpected("value of " + std::string(what) + " version number exceeds the maximum");
  return n;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    std::string_view id =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty())
      return base::fail(pre ? "empty identifier segment in pre-release identifier"
                            : "empty identifier segment in build metadata");
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-'))
        return std::unexpected("unexpected character '" + std::string(1, c) + "' in " +
                               (pre ? "pre-release identifier" : "build metadata"));
    if (pre && all_digits(id) && id.size() > 1 && id.front() == '0')
      return base::fail("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos)
      return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size())
        return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0)
        return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

std::expected<void, std::string> sync_step(const framework::AppHandle& app,
                                           std::chrono::milliseconds time_limit) {
  auto path = cli_install_path();
  if (!path)
    return base::fail("Could not determine CLI install path");
  os::SpawnOptions options;
  options.program = *path;
  options.args = {"--version"};
  options.environment = os::Environment::inherit();
  auto ran = os::run_capture(options, time_limit);
  if (!ran)
    return std::unexpected("Failed to get CLI version: " + ran.error());
  if (ran->timed_out)
    return std::unexpected(
        "Failed to get CLI version: the tool did not answer within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) + " s");
  if (!ran->status.success())
    return base::fail("Failed to get CLI version");
  const std::string text(base::trim(base::utf8_lossy(ran->stdout_bytes)));
  auto tool = parse_semver(text);
  if (!tool)
    return std::unexpected("Failed to parse CLI version '" + text + "': " + tool.error());
  auto own = parse_semver(app.context().version);
  if (!own)
    return std::unexpected("Failed to parse app version '" + app.context().version + "': " + own.error());
  const std::string app_version = app.context().version;
  if (compare(*tool, *own) < 0) {
    LOG_INFO_WITH(kCliTarget, logging::fields("cli_version", text, "app_version", app_version),
                  "CLI is older than app version, syncing");
    return base::fail(install_unsupported_text);
  }
  LOG_INFO_WITH(kCliTarget, logging::fields("cli_version", text, "app_version", app_version),
                "CLI is up to date, skipping sync");
  return {};
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty())
    return base::fail("empty string, expected a semver version");
  SemVer v;
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos)
    return base::fail("unexpected end of input while parsing version number");
  auto major = number(core.substr(0, d1), "major");
  if (!major)
    return std::unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor)
    return std::unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch)
    return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (pre) {
    auto ids = identifiers(*pre, true);
    if (!ids)
      return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = identifiers(*build, false);
    if (!ids)
      return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0)
    return c;
  if (auto c = a.minor <=> b.minor; c != 0)
    return c;
  if (auto c = a.patch <=> b.patch; c != 0)
    return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_ids(a.pre, b.pre); c != 0)
    return c;
  return compare_ids(a.build, b.build);
}

std::optional<fs::path> cli_install_path() {
  const char* home = ::getenv("HOME");
  if (home == nullptr)
    return std::nullopt;
  return fs::path(home) / ".vuvuver" / "bin" / "zuvuzeravivi-core";
}

void sync_cli_installation(const framework::AppHandle& app, std::chrono::milliseconds time_limit) {
  auto path = cli_install_path();
  std::error_code ec;
  if (path)
    (void)fs::status(*path, ec);
  if (!path || ec) {
    LOG_INFO(kCliTarget, "No CLI installation found, skipping sync");
    return;
  }
  if (auto synced = sync_step(app, time_limit); !synced)
    LOG_ERROR(kRootTarget, "Failed to sync CLI: {}", synced.error());
}

}  // namespace cli
