#pragma once
// The session's start at launch: the sign-in provider list, and the restore of a remembered session
// (also what `lyceo_resume` runs).

#include <cstdint>
#include <expected>
#include <string>

#include "framework/app.hpp"
#include "lyceo/keychain.hpp"
#include "lyceo/session.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

using RestoreResult = std::expected<void, std::string>;

// Called once from the setup hook after `install_state`: starts the provider list fetch and, when a
// remembered session is stored while the session is signed out, moves the session to restoring and
// starts the restore.
void start(const framework::AppHandle& app);

// Fetches the identity providers the sign-in page may offer; every failure is silent.
runtime::Task<void> fetch_providers(framework::AppHandle app, SessionGlobals& g);

// Spawns the restore of `entry` on the runtime, recording its abort handle in the restore slot. The
// caller has already moved the session to restoring.
runtime::JoinHandle<RestoreResult> spawn_restore(const framework::AppHandle& app, keychain::Loaded entry);

}  // namespace lyceo::session
