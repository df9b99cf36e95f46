#pragma once
// The reads of the desktop account state that the model-connection recovery, the native task
// authorisation and the account verification make, each under the account-state locks in their
// order (the transition lock before the state mutex).
//
// The workspace check runs inside the model-connection guard, which holds the recovery's state mutex
// and ServerState, both ranked after the account state. So the account state is not locked there:
// `account_snapshot` copies what the check needs before the guard is entered, and the check reads the
// copy. The guard then re-checks the service itself; a binding that moved in between is caught by the
// account gate the guarded operation runs in.
//
// The native task credentials are `desktop_account::native_task_credentials`.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "account/account_state.hpp"
#include "base/secret.hpp"
#include "framework/app.hpp"

namespace gateway_recovery {

// What the account state held at one moment.
struct AccountSnapshot {
  std::string binding;  // "<instance>:<revision>", whether or not a sign-in is bound
  bool synced = false;
  bool signed_in = false;
  std::optional<base::Secret> device_id;
};

// Copies the state under its mutex alone; the error text of `desktop_account::state` otherwise
// ("The account store is not initialized", "The account store is unavailable"), which is then the
// workspace check's result. Take it before entering the model-connection guard and run the check on
// the copy inside.
std::expected<AccountSnapshot, std::string> account_snapshot();

// The gateway token of the account store file, while `stored_credentials` (asked under the
// transition lock and the state mutex) says the state has stored gateway credentials. None for a
// broken lock or anything missing; the file is read after the state mutex is released, still under
// the transition lock.
std::optional<base::Secret> stored_gateway_token(
    const framework::AppHandle& app,
    const std::function<bool(const desktop_account::NativeAccountState&)>& stored_credentials);

}  // namespace gateway_recovery
