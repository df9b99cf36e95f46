#pragma once
// The hand-over of a verified account to the workbench, the native gateway synchronisation it runs,
// and the gateway watch that keeps the owned service's gateway authorisation fresh for one ticket.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "account/device_authority.hpp"
#include "framework/app.hpp"
#include "recovery/model_connection.hpp"
#include "runtime/runtime.hpp"

namespace gateway_recovery {

inline constexpr std::chrono::seconds watch_pause{2};
inline constexpr std::chrono::seconds watch_check_limit{1};
inline constexpr std::chrono::seconds watch_query_limit{18};

inline constexpr std::string_view verified_account_changed_text =
    "The verified account changed. Try again shortly.";

// Runs inside the account gate for `binding_key` (the transition lock is held): the verification must
// still be current, the workspace must belong to it, and the model-connection recovery records it.
std::expected<HandOver, std::string> hand_account_to_workbench(
    const device_authority::VerifiedAccount& verified, const std::string& binding_key,
    const framework::AppHandle& app);

// Records the account as expected; with a new ticket, starts the account-side task watch and the
// gateway watch for it.
std::expected<void, std::string> synchronize_native_gateway(const framework::AppHandle& app,
                                                            const std::string& binding_key,
                                                            const std::string& account_id);

// Every 2 s while the ticket stays current: the check, then the status query (not forced).
runtime::Task<void> watch(framework::AppHandle app, Ticket ticket);

}  // namespace gateway_recovery
