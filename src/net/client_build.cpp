// Building a client: its options checked, its trust store read, and whether its requests may go over
// connections of its own.

#include "net/client_state.hpp"
#include "net/http_client.hpp"
#include "net/own_connections.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <iterator>

#include "base/files.hpp"

namespace net {

namespace {

// A trust store is some hundreds of kilobytes; this is far above any.
constexpr std::size_t kTrustFileLimit = 64u << 20;

// Through a close-on-exec descriptor (a stream's would not be), as every read of ours.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = base::read_file_bounded(path, kTrustFileLimit);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

// The PEM text of the store that `extra_ca_file` joins: the caller's, else the bundle curl would
// load by default (the certificate folder stays in use on top of it).
std::string base_trust_pem(const ClientOptions& o) {
  if (!o.ca_pem.empty())
    return o.ca_pem;
  if (!o.ca_file.empty())
    return read_text_file(o.ca_file).value_or("");
  std::string out;
  if (CURL* e = curl_easy_init()) {
    char* path = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &path) == CURLE_OK && path)
      out = read_text_file(path).value_or("");
    curl_easy_cleanup(e);
  }
  return out;
}

}  // namespace

namespace detail {

std::string joined_trust_pem(const ClientOptions& o, const std::string& extra) {
  std::string pem = base_trust_pem(o);
  if (!pem.empty() && pem.back() != '\n')
    pem += '\n';
  return pem + extra;
}

// Set while `build_with_own_connections` builds its client.
thread_local bool t_own_connections = false;
thread_local bool t_own_one_thread_callers = false;
}  // namespace detail

std::expected<Client, Error> build_with_own_connections(ClientOptions options, OwnConnectionOptions own) {
  detail::t_own_connections = true;
  detail::t_own_one_thread_callers = own.one_thread_callers;
  auto built = Client::build(std::move(options));
  detail::t_own_connections = false;
  detail::t_own_one_thread_callers = false;
  return built;
}

std::expected<Client, Error> Client::build(ClientOptions options) {
  auto builder_error = [](std::string text) {
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text(std::move(text))}));
  };
  if (!options.ca_file.empty()) {
    if (!read_text_file(options.ca_file))
      return std::unexpected(Error(ErrorKind::builder, "builder error",
                                   {ErrorCause::text("cannot read the CA file " + options.ca_file)}));
  }
  std::string extra_ca_pem;
  if (!options.extra_ca_file.empty()) {
    auto extra = read_text_file(options.extra_ca_file);
    if (!extra)
      return builder_error("cannot read the CA file " + options.extra_ca_file);
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return builder_error("no certificate in the CA file " + options.extra_ca_file);
    extra_ca_pem = std::move(*extra);
  }
  if (options.proxy.mode == ProxyMode::explicit_url) {
    auto p = Url::parse(options.proxy.url);
    if (!p || p->host().empty())
      return std::unexpected(
          Error(ErrorKind::builder, "builder error", {ErrorCause::text("invalid proxy URL")}));
  }
  // Curl (and the TLS library under it) starts with the first transfer, not here: clients are built
  // while the application is set up on the main thread, long before most of them send anything.
  Client c;
  c.state_ = std::make_shared<detail::ClientState>();
  c.state_->options = std::move(options);
  c.state_->extra_ca_pem = std::move(extra_ca_pem);
  const ClientOptions& o = c.state_->options;
  if (detail::t_own_connections && o.max_redirects == 0 && o.version != HttpVersion::http2_prior_knowledge) {
    bool proxy_in_use = o.proxy.mode == ProxyMode::explicit_url;
    if (o.proxy.mode == ProxyMode::environment)
      for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* v = std::getenv(name); v && *v)
          proxy_in_use = true;
    c.state_->own_eligible = !proxy_in_use;
    c.state_->own_one_thread_callers = detail::t_own_one_thread_callers;
  }
  return c;
}

}  // namespace net
