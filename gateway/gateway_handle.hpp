#pragma once
// What the session keeps of the running loopback proxy: its port, its shared record, and its two
// tasks (the accept loop and the key lifetime task). Through it the session installs a student's
// credential, sets and clears the session token and revokes everything at sign-out; the local-service
// launch asks it whether the keys are revoked, for the two loopback URLs and for the local token.
//
// Copies share one proxy. When the last copy goes, the accept loop stops (the listener closes) and
// the key lifetime task is aborted; connections already running finish on their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "net/url.hpp"

namespace lyceo_gateway {

struct DesktopCredential;

namespace proxy {
class ProxyState;
struct RunningProxy;  // the accept loop and the key lifetime task
}  // namespace proxy

class GatewayHandle {
 public:
  // A handle on a proxy that `proxy::start` just started.
  GatewayHandle(std::uint16_t port, std::shared_ptr<proxy::ProxyState> state,
                std::unique_ptr<proxy::RunningProxy> tasks);
  // A handle without a running proxy, for callers that only need its addresses and flags (test rigs
  // of the local-service launch): 127.0.0.1:`port` with `token` as its local token;
  // `system_proxy_route` tells whether it serves "/internal/system-proxy". Its key state starts empty
  // and not revoked.
  GatewayHandle(std::uint16_t port, base::Secret token, bool system_proxy_route);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1": the model gateway's base URL for the local service.
  std::string format_origin() const;
  std::string v1_url() const { return format_origin(); }
  // "http://127.0.0.1:<port>/internal/system-proxy" when a system-proxy resolver is configured.
  std::optional<std::string> system_proxy_url() const;
  bool system_proxy_configured() const;
  // The local token the local service must present.
  base::Secret local_token() const;

  // Puts a newly signed-in student's credential into the running proxy: new key and expiry times,
  // session token cleared, not revoked, generation and revision +1; wakes the key lifetime task.
  void install(DesktopCredential credential) const;
  // Sets (or, without a token, clears) the student's session token; revision +1.
  void replace_token(std::optional<base::Secret> token) const;
  // Clears both secrets and marks the state revoked; generation +1; wakes the key lifetime task.
  void revoke() const;
  std::uint64_t revision() const;
  bool is_revoked() const;

  const std::shared_ptr<proxy::ProxyState>& state() const;

  // Copies share one proxy.
  bool same_gateway(const GatewayHandle& other) const { return inner_ == other.inner_; }

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The ASCII serialisation of a URL's origin: scheme "://" host, then ":" port only when it is not
// the scheme's default; "null" for an opaque origin.
std::string origin_string(const net::Url& url);

}  // namespace lyceo_gateway
