#pragma once
// The account steps of the setup hook: clearing a session token left by an earlier run, and the
// desktop-account client's shared state.

#include "framework/app.hpp"
#include "lyceo/session_install.hpp"

namespace desktop_account {

// Deletes "gatewayToken" from the account store and saves it (failures are only logged), then
// installs the Lyceo session state.
void clear_stored_session(const framework::AppHandle& app);

// Registers the desktop-account client (device_authority::RegisteredClient): empty when its HTTP
// client cannot be built. Registers too the sign-in binding hook through which a new sign-in makes the
// model-connection recovery (registered before this) forget the account it expected.
void install_client(const framework::AppHandle& app);

}  // namespace desktop_account

namespace shell {

// The install's steps that belong to the windows, the local-service recovery and computer history:
// the hand-over from the sign-in window, reopening it after a late roll-back, and the history restore
// when the history lifecycle is managed.
lyceo::session::InstallHooks session_install_hooks();

}  // namespace shell
