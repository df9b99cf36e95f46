#pragma once
// The handle through which the rest of the shell reaches the session's loopback model gateway: its
// port, its local access token and its revoked flag, all behind the handle's own mutex.
//
// This is the part of the gateway that the local-service launch needs; starting the gateway and its
// routes belongs to the gateway itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.hpp"
#include "base/secret.hpp"

namespace lyceo_gateway {

class GatewayHandle {
 public:
  // A handle on a gateway listening on 127.0.0.1:`port` with `token` as its local access token;
  // `system_proxy_route` tells whether it serves "/internal/system-proxy".
  GatewayHandle(std::uint16_t port, base::Secret token, bool system_proxy_route);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1": the loopback base URL that the session credential belongs to.
  std::string format_origin() const;
  std::string v1_url() const { return format_origin(); }

  bool is_revoked() const;
  void revoke();
  // The local access token; empty when it was cleared.
  base::Secret local_token() const;
  void replace_token(std::optional<base::Secret> token);
  bool system_proxy_configured() const;

  // Copies share one gateway.
  bool same_gateway(const GatewayHandle& other) const { return inner_ == other.inner_; }

 private:
  struct State {
    bool revoked = false;
    std::optional<base::Secret> token;
    bool system_proxy_route = false;
  };
  struct Inner {
    std::uint16_t port = 0;
    base::Mutex<State> state;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace lyceo_gateway
