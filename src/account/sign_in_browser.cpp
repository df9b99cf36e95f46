#include "account/sign_in_browser.hpp"

#include "account/device_authority.hpp"
#include "net/url.hpp"
#include "plugins/opener.hpp"

namespace sign_in_browser {

bool is_sign_in_url(std::string_view url, std::string_view account_origin) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->has_opaque_path() || parsed->path() != authorize_path)
    return false;
  if (parsed->fragment() || !parsed->username().empty() || !parsed->password().empty())
    return false;
  auto origin = net::Url::parse(account_origin);
  if (!origin)
    return false;
  // The parser already drops a port equal to the scheme's default.
  return parsed->scheme() == origin->scheme() && parsed->host_kind() == origin->host_kind() &&
         parsed->host() == origin->host() && parsed->port() == origin->port();
}

bool is_sign_in_url(std::string_view url) {
  return is_sign_in_url(url, device_authority::production_account_service().origin);
}

std::expected<void, std::string> open_url(const framework::AppHandle& app, std::string_view url) {
  return plugins::opener::open_url(app, url);
}

runtime::Task<std::expected<void, std::string>> open_sign_in_browser(framework::AppHandle app,
                                                                     std::string url) {
  using R = std::expected<void, std::string>;
  if (!is_sign_in_url(url))
    co_return R(std::unexpect, std::string(invalid_url_text));
  auto job = [app = std::move(app), url = std::move(url)] { return open_url(app, url); };
  auto opened = co_await runtime::spawn_blocking(std::move(job));
  if (!opened)
    co_return R(std::unexpect, std::string(interrupted_text));
  if (!*opened)
    co_return R(std::unexpect, std::string(open_failed_prefix) + opened->error());
  co_return R();
}

}  // namespace sign_in_browser
