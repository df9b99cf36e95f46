#pragma once
// The Lyceo-side task-confirmation watch: for a signed-in student, keeps the owned local service bound
// to this desktop (epoch 1, the account binding key as the revision) and answers its pending
// operations by the fingerprint of the student's task identity. One watch per handed-off service and
// credential; it ends at the first pass after either stopped being current, or once a shutdown has
// finished, and never reports anything.

#include <chrono>
#include <string>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "local_service/server_state.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

namespace gateway_recovery_lyceo {

inline constexpr std::chrono::milliseconds pass_pause{100};

// Starts the watch when a signed-in Lyceo credential is available; otherwise drops its inputs.
void spawn_watch(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
                 const std::string& binding_key, const server::OwnedService& record);

runtime::Task<void> watch(framework::AppHandle app, std::string url, base::Secret password,
                          std::string binding_key, server::OwnedService record,
                          lyceo::session::SessionCredential credential);

}  // namespace gateway_recovery_lyceo
