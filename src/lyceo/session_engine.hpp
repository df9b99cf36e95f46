#pragma once
// The session's small duties towards the local service and the loopback proxy: reloading the local
// service's engine after a change of the student's own providers, the basic authentication of requests
// to the local service, and the system-proxy lookup for provider sign-in destinations.

#include <optional>
#include <string>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// Asks the running local service to reload its engine; never fails towards the caller (a failure is
// the warning "Lyceo could not reload the engine after a provider change").
runtime::Task<void> reload_engine(framework::AppHandle app);

// `request` with HTTP basic authentication when both a user name and a password are given.
net::Request with_engine_auth(net::Request request, const std::optional<std::string>& username,
                              const std::optional<base::Secret>& password);

}  // namespace lyceo::session
