#include "gateway/gateway_handle.hpp"

#include <fmt/format.h>

#include "gateway/credential.hpp"
#include "gateway/proxy_server.hpp"
#include "gateway/proxy_state.hpp"

namespace lyceo_gateway {

struct GatewayHandle::Inner {
  std::uint16_t port = 0;
  std::shared_ptr<proxy::ProxyState> state;
  std::unique_ptr<proxy::RunningProxy> tasks;

  ~Inner() {
    // The accept loop first, then the key lifetime task; running connections are left to finish.
    if (tasks)
      proxy::stop_running(*tasks);
  }
};

GatewayHandle::GatewayHandle(std::uint16_t port, std::shared_ptr<proxy::ProxyState> state,
                             std::unique_ptr<proxy::RunningProxy> tasks)
    : inner_(std::make_shared<Inner>()) {
  inner_->port = port;
  inner_->state = std::move(state);
  inner_->tasks = std::move(tasks);
}

GatewayHandle::GatewayHandle(std::uint16_t port, base::Secret token, bool system_proxy_route)
    : inner_(std::make_shared<Inner>()) {
  inner_->port = port;
  inner_->state = proxy::ProxyState::detached(port, std::move(token), system_proxy_route);
}

std::uint16_t GatewayHandle::port() const {
  return inner_->port;
}

std::string GatewayHandle::format_origin() const {
  return fmt::format("http://127.0.0.1:{}/v1", inner_->port);
}

std::optional<std::string> GatewayHandle::system_proxy_url() const {
  if (!system_proxy_configured())
    return std::nullopt;
  return fmt::format("http://127.0.0.1:{}/internal/system-proxy", inner_->port);
}

bool GatewayHandle::system_proxy_configured() const {
  return static_cast<bool>(inner_->state->system_proxy);
}

base::Secret GatewayHandle::local_token() const {
  return inner_->state->token;
}

void GatewayHandle::install(DesktopCredential credential) const {
  inner_->state->install(std::move(credential));
}

void GatewayHandle::replace_token(std::optional<base::Secret> token) const {
  inner_->state->replace_token(std::move(token));
}

void GatewayHandle::revoke() const {
  inner_->state->revoke();
}

std::uint64_t GatewayHandle::revision() const {
  return inner_->state->revision();
}

bool GatewayHandle::is_revoked() const {
  return inner_->state->is_revoked();
}

const std::shared_ptr<proxy::ProxyState>& GatewayHandle::state() const {
  return inner_->state;
}

std::string origin_string(const net::Url& url) {
  return url.origin().serialize();
}

}  // namespace lyceo_gateway
