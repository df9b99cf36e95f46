#pragma once
// Binding the local-service recovery to the service the shell owns and to the verified account it
// serves, and the three commands with which a local chat window follows and steers it.
//
// The start-up enable records which sign-in spawned the service (from ServerState, not from the
// caller) and starts the watcher once per process; the account enable records the account for which
// recovery may act. Recovery acts only while both bindings are present and equal.

#include <expected>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "framework/app.hpp"
#include "recovery/recovery_state.hpp"

namespace ipc {
class CommandTable;
}

namespace service_recovery {

inline constexpr std::string_view local_chat_only_text =
    "Service recovery is available in local chat windows only";
inline constexpr std::string_view another_sign_in_text =
    "The local service belongs to another sign-in. Restart Brevaro before continuing.";
inline constexpr std::string_view not_authorized_text =
    "The original sign-in has not authorized this service";
inline constexpr std::string_view preparing_to_quit_text = "Brevaro is preparing to quit";
inline constexpr std::string_view verify_sign_in_text =
    "Verify the original sign-in or restart Brevaro before restoring the local service";

// The calling webview must be its window's own, in a window labelled "main" or "main-…".
std::expected<void, std::string> require_local_chat_window(const framework::Webview& webview);

// Records `binding` as the owner unless the record already belongs to another sign-in.
std::expected<void, std::string> ownership_error(RecoveryRecord& record, const std::string& binding);

// True once: marks the watcher started and, unless recovery was stopped first, active.
bool is_first_enable(RecoveryRecord& record);

// The start-up enable, once the spawned service answered its health check. Failures are logged.
void enable(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
            const std::string& binding_key, bool flag);

// The account enable for a verified account handed to the workbench or a Lyceo session installed.
std::expected<void, std::string> enable_for_account(const framework::AppHandle& app,
                                                    const std::string& binding_key);

std::expected<RecoveryNotice, std::string> status(const framework::AppHandle& app);
std::expected<RecoveryNotice, std::string> stop(const framework::AppHandle& app);
std::expected<RecoveryNotice, std::string> retry(const framework::AppHandle& app);

// Registers the start-up enable with the connection set-up.
void register_arming(const framework::AppHandle& app);

// Installs the bodies of `service_recovery_status`, `service_recovery_stop` and `service_recovery_retry`.
void install_service_recovery_commands(ipc::CommandTable& table);

}  // namespace service_recovery
