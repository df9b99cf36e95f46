#include "gateway/gateway_handle.hpp"

#include <fmt/format.h>

namespace lyceo_gateway {

GatewayHandle::GatewayHandle(std::uint16_t port, base::Secret token, bool system_proxy_route)
    : inner_(std::make_shared<Inner>()) {
  inner_->port = port;
  auto state = inner_->state.lock_ignoring_poison();
  state->token = std::move(token);
  state->system_proxy_route = system_proxy_route;
}

std::uint16_t GatewayHandle::port() const {
  return inner_->port;
}

std::string GatewayHandle::format_origin() const {
  return fmt::format("http://127.0.0.1:{}/v1", inner_->port);
}

bool GatewayHandle::is_revoked() const {
  return inner_->state.lock_ignoring_poison()->revoked;
}

void GatewayHandle::revoke() {
  inner_->state.lock_ignoring_poison()->revoked = true;
}

base::Secret GatewayHandle::local_token() const {
  auto state = inner_->state.lock_ignoring_poison();
  return state->token ? *state->token : base::Secret();
}

void GatewayHandle::replace_token(std::optional<base::Secret> token) {
  inner_->state.lock_ignoring_poison()->token = std::move(token);
}

bool GatewayHandle::system_proxy_configured() const {
  return inner_->state.lock_ignoring_poison()->system_proxy_route;
}

}  // namespace lyceo_gateway
