// The browser panel's URL policy and the current-URL read.

#include "browser_panel/browser_panel_url.hpp"

#include "base/result.hpp"
#include "base/text.hpp"
#include "framework/main_thread_task.hpp"
#include "net/url.hpp"

namespace browser_panel_url {

bool names_shell_host(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return false;
  constexpr std::string_view local = ".localhost";
  const std::string& host = parsed->host();
  return parsed->host_kind() == net::HostKind::domain && host.size() > local.size() && host.ends_with(local);
}

std::expected<std::string, std::string> validate_url(std::string_view url) {
  const std::string_view trimmed = base::trim(url);
  if (trimmed.empty())
    return base::fail(empty_url_text);
  if (!base::starts_with_ascii_icase(trimmed, "http://") &&
      !base::starts_with_ascii_icase(trimmed, "https://"))
    return std::unexpected(std::string(unsupported_scheme_prefix) + std::string(trimmed));
  if (names_shell_host(trimmed))
    return std::unexpected(std::string(own_host_prefix) + std::string(trimmed));
  return std::string(trimmed);
}

std::string serialized(std::string_view url) {
  auto parsed = net::Url::parse(url);
  return parsed ? parsed->href() : std::string(url);
}

runtime::Task<std::expected<std::string, std::string>> current_url(framework::Webview webview,
                                                                   std::chrono::steady_clock::duration wait) {
  framework::AppHandle app = webview.app();
  auto read = framework::on_main_thread(app, [webview]() -> std::expected<std::string, std::string> {
    auto url = webview.url();
    if (!url)
      return std::unexpected(url.error());
    return serialized(*url);
  });
  auto waiting = runtime::timeout(wait, std::move(read));
  auto answered = co_await std::move(waiting);
  if (!answered)
    co_return base::fail(no_response_text);
  if (!*answered)
    co_return base::fail(closed_before_url_text);
  co_return std::move(**answered);
}

}  // namespace browser_panel_url
