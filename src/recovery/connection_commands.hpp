#pragma once
// The front end's two commands of the model connection: `recover_model_connection`, one forced
// gateway status query for the current ticket within 20 s, and `get_desktop_account`, the verified
// desktop account handed to the workbench.
//
// This platform does not take the verified hand-off: `get_desktop_account` answers null to the
// workbench, so no account is ever expected, no ticket exists and `recover_model_connection` answers
// MODEL_CONNECTION_UNAVAILABLE. The hand-off itself is built for a platform that takes it.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/desktop_account.hpp"
#include "account/device_authority.hpp"
#include "framework/app.hpp"
#include "recovery/gateway_recovery.hpp"
#include "runtime/runtime.hpp"

namespace ipc {
class CommandTable;
}

namespace gateway_recovery {

inline constexpr std::chrono::seconds manual_recovery_limit{20};

runtime::Task<std::expected<ConnectionRecovery, std::string>> recover_model_connection(
    framework::AppHandle app, framework::Webview webview, std::string expected_url);

// Installs the bodies of `recover_model_connection` and `get_desktop_account`.
void install_model_connection_commands(ipc::CommandTable& table);

}  // namespace gateway_recovery

namespace device_authority {

// Logs the failure and answers the hand-off's text for it.
std::string handoff_error(VerificationFailure failure);

}  // namespace device_authority

namespace desktop_account {

inline constexpr std::string_view workbench_only_text =
    "Account handoff is available only to the application workbench.";
inline constexpr std::chrono::seconds handoff_verification_limit{10};
// Whether this platform hands the verified account to the workbench.
inline constexpr bool takes_verified_handoff = false;

// The calling webview must be its window's own, in a window labelled "main" or "main-…".
std::expected<void, std::string> require_workbench(const framework::Webview& webview);

// The verified hand-off for the binding key captured when the command started: verify, hand over
// through the account gate, enable the local-service recovery for the account.
runtime::Task<std::expected<DesktopAccount, std::string>> verified_handoff(framework::AppHandle app,
                                                                           std::string binding_key);

runtime::Task<std::expected<std::optional<DesktopAccount>, std::string>> get_desktop_account(
    framework::AppHandle app, framework::Webview webview);

}  // namespace desktop_account
