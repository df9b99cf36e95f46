#pragma once
// The session's small duties towards the local service and the loopback proxy: reloading the local
// service's engine after a change of the student's own providers, the basic authentication of requests
// to the local service, and the system-proxy lookup for provider sign-in destinations.

#include <optional>
#include <string>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "gateway/proxy_state.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "os/system_proxy.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// Asks the running local service to reload its engine; never fails towards the caller (a failure is
// the warning "Lyceo could not reload the engine after a provider change"). Without a local service,
// or none connected within the session's wait, it does nothing.
runtime::Task<void> reload_engine(framework::AppHandle app);

// `request` with HTTP basic authentication when both a user name and a password are given.
net::Request with_engine_auth(net::Request request, const std::optional<std::string>& username,
                              const std::optional<base::Secret>& password);

// The loopback proxy's system-proxy lookup: for a provider sign-in destination the proxy allows, the
// system's answer, taken under the process-wide resolution permits; for any other URL the refusal
// "unsupported" at once, without asking the system. `sources` is where the system's settings come
// from (the process's own when empty).
runtime::Task<lyceo_gateway::proxy::ResolveResult> system_proxy_for_provider_auth(
    net::Url destination, windows_proxy::Sources sources = {});

}  // namespace lyceo::session
