// Out-of-line helpers of the server module's wire types.

#include <charconv>

#include "base/result.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "server/cli.hpp"
#include "server/server.hpp"
#include "server/sqlite_migration.hpp"
#include "server/ssh_policy.hpp"

namespace cli {

namespace {

// The text after any leading Unicode white space; a byte that is not UTF-8 ends the skip.
std::string_view skip_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    auto decoded = base::utf8_decode_one(text);
    if (!decoded || !base::is_unicode_white_space(decoded->code_point))
      break;
    text.remove_prefix(decoded->length);
  }
  return text;
}

}  // namespace

std::expected<std::optional<std::uint16_t>, std::string> parse_server_ready(std::string_view line) {
  if (!line.starts_with(server_ready_prefix))
    return std::nullopt;
  const std::string_view rest = line.substr(server_ready_prefix.size());
  // The "{" check looks past any white space, so the array form is refused before decoding; the
  // decoder then reads the untrimmed rest, where only JSON white space may stand around the object.
  if (!skip_unicode_white_space(rest).starts_with('{'))
    return base::fail(invalid_server_ready);
  auto ready = wire::from_json<Ready>(rest);
  if (!ready)
    return base::fail(invalid_server_ready);
  if (ready->port == 0)
    return base::fail(server_ready_zero_port);
  return ready->port;
}

namespace sqlite_migration {

namespace {
constexpr std::string_view kMigrationPrefix = "sqlite-migration:";
}  // namespace

std::optional<ProgressLine> read_progress_line(std::string_view line) {
  if (!line.starts_with(kMigrationPrefix))
    return std::nullopt;
  std::string_view value = base::trim(line.substr(kMigrationPrefix.size()));
  ProgressLine out;
  std::string_view digits = value;
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n <= 255)
      out.progress = SqliteMigrationProgress::in_progress(static_cast<std::uint8_t>(n));
  } else if (value == "done") {
    out.progress = SqliteMigrationProgress::done();
  }
  return out;
}

}  // namespace sqlite_migration

}  // namespace cli

namespace server {

std::expected<std::optional<ServerConfig>, wire::Error> read_printed_config(std::string_view text) {
  auto printed = wire::from_json<PrintedConfig>(text);
  if (!printed)
    return std::unexpected(std::move(printed.error()));
  return std::move(printed->server);
}

}  // namespace server

namespace ssh::policy {

bool is_loopback_url(const net::Url& page, const net::Url& development) {
  const std::string& host = development.host();
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]")
    return false;
  const net::Origin dev = development.origin();
  const net::Origin other = page.origin();
  if (dev.opaque || other.opaque)
    return false;
  return dev.scheme == other.scheme && dev.host == other.host && dev.port == other.port;
}

}  // namespace ssh::policy
