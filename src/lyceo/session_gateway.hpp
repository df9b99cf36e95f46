#pragma once
// Starting the session's loopback gateway: the proxy through which the local service reaches the
// model gateway and the edition's services with the student's key. The first install of a process
// starts it; it then runs for the rest of the process, and later installs only re-key it.

#include <expected>
#include <string>

#include "framework/app.hpp"
#include "gateway/credential.hpp"
#include "gateway/gateway_handle.hpp"
#include "gateway/proxy_state.hpp"
#include "lyceo/session.hpp"

namespace lyceo::session {

// The proxy's configuration from the session's options: the gateway origin, the web application's
// origin for the four services, the limits and time-outs, the shared system-proxy resolver. The
// renewer and the report sender are added by `start_gateway`.
lyceo_gateway::proxy::ProxyConfig gateway_config(const SessionOptions& options);

// Starts the proxy with the session's first credential, the key renewal step and the renewal task
// that receives the proxy's reports. Nothing runs when it fails; the error is the step's text.
std::expected<lyceo_gateway::GatewayHandle, std::string> start_gateway(
    const framework::AppHandle& app, SessionGlobals& globals, lyceo_gateway::DesktopCredential first);

}  // namespace lyceo::session
