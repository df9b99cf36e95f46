#pragma once
// The account steps of the setup hook: clearing a session token left by an earlier run, and the
// desktop-account client's shared state.

#include <optional>

#include "framework/app.hpp"

namespace desktop_account {

// Deletes "gatewayToken" from the account store and saves it (failures are only logged), then
// installs the Lyceo session state.
void clear_stored_session(const framework::AppHandle& app);

// The desktop-account client as setup registers it: empty when no client could be made. The
// client of the account service's "/api/me" endpoint comes with account verification; until then
// the registered state holds none.
struct Client {};
struct ClientState {
  std::optional<Client> client;
};
void install_client(const framework::AppHandle& app);

}  // namespace desktop_account
