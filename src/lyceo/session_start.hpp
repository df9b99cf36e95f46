#pragma once
// The session's start at launch: the sign-in provider list, and the restore of a remembered session
// (also what `lyceo_resume` runs).
//
// A restore always ends in a settled phase: signedIn (installed), termsRequired (the terms wait for
// an answer) or signedOut with the notice of its failure. Only a restore that no longer owns the
// session (the phase moved on, or the remembered session was forgotten meanwhile) leaves the record
// to whoever moved it. A transient failure of the account service keeps the remembered session for
// the next try; a refusal forgets it.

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

// The restore itself, holding the operation lock throughout; `generation` is the restore generation
// it was spawned under. Answers nothing, or a LYCEO_ code.
runtime::Task<RestoreResult> restore_task(framework::AppHandle app, keychain::Loaded entry,
                                          std::uint64_t generation);

// The reaction to a restore that failed with error `index`: back to signedOut with the notice of the
// failure, the remembered entry kept (transient failures) or deleted, the token ended in the
// background where the service has not ended it already. Nothing changes when the restore of
// `generation` no longer owns the session.
void restore_failed(const framework::AppHandle& app, SessionGlobals& g, std::uint8_t index,
                    SharedSecret session_token, std::uint64_t generation);

}  // namespace lyceo::session
