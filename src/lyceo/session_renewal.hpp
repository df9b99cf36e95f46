#pragma once
// Gateway key renewal, the session's side: the renewal step that the proxy's key lifetime task calls
// when the key needs renewing, and the renewal task that receives the proxy's reports and keeps the
// record and the front end up to date.

#include "framework/app.hpp"
#include "gateway/proxy_state.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// One renewal: a fresh credential from the account service with the session token (one quick retry
// when the service asks for it). A refusal that ends the session (account disabled or not allowed,
// signed out) expires it, but only while the token that was refused is still the session's.
runtime::Task<lyceo_gateway::proxy::RenewResult> renew_key(framework::AppHandle app);

// Runs until the proxy drops its sending side.
runtime::Task<void> renew_key_task(framework::AppHandle app,
                                   runtime::Receiver<lyceo_gateway::proxy::GatewayEvent> reports);

}  // namespace lyceo::session
