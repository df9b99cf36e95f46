#pragma once
// The account-side task-confirmation watch: for the verified desktop account handed to the workbench,
// keeps the owned local service bound to this desktop (the ticket's generation as the epoch, its
// binding key as the revision) and answers the service's pending operations, each with the verified
// account or a reason. One watch per ticket; it ends when the account or the service changed, or once
// a shutdown has finished, and never reports anything.
//
// An operation is confirmed only when its fingerprint is that of the gateway token the account holds
// (the credential the service runs the account's operations with): another fingerprint is rejected,
// and without a stored token to compare with the answer is "retry". So the service cannot obtain the
// account's confirmation for an operation made with some other credential.
//
// What a step needs of the account (the verification's currency, the credential snapshot, the stored
// token) is read inside the account gate before the model-connection guard is entered; inside the
// guard only the client's published generation is compared again, which takes no account lock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/device_authority.hpp"
#include "framework/app.hpp"
#include "local_service/native_task_client.hpp"
#include "recovery/model_connection.hpp"
#include "recovery/task_confirmation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace gateway_recovery_account {

inline constexpr std::chrono::milliseconds pass_pause{100};
inline constexpr std::chrono::seconds check_limit{1};
inline constexpr std::chrono::seconds step_limit{2};
inline constexpr std::chrono::seconds verification_limit{11};
inline constexpr std::chrono::milliseconds busy_pause{50};
inline constexpr std::size_t max_task_batch = 64;

inline constexpr std::string_view oversized_batch_text = "Oversized local task batch";
inline constexpr std::string_view binding_retired_text = "Local task binding retired";
inline constexpr std::string_view authority_unavailable_text = "Native task authority unavailable";
inline constexpr std::string_view account_changed_text = "Native task account changed";
inline constexpr std::string_view verification_expired_text = "Native task verification expired";

using Outcome = std::expected<device_authority::VerifiedAccount, device_authority::VerificationFailure>;

// Starts the watch when the ticket's service can take the exchange (gateway_ready); else drops it.
void spawn_watch(const framework::AppHandle& app, const gateway_recovery::Ticket& ticket);
runtime::Task<void> watch(framework::AppHandle app, gateway_recovery::Ticket ticket);

// One pass after the client is built: what ended it (success when it ran to its end).
runtime::Task<std::expected<void, std::string>> run_pass(framework::AppHandle app,
                                                         gateway_recovery::Ticket ticket,
                                                         lib::LocalTaskClient client);

// Posts the binding; "updated": false is "Local task binding retired".
std::expected<void, std::string> bind_native_task(const lib::LocalTaskClient& client,
                                                  const task_confirmation::Binding& binding);

// The verification for a whole list: Busy is tried again every 50 ms, and after 11 s the outcome is
// TimedOut. Measured on `time`.
runtime::Task<Outcome> verify_account_with_retry(
    std::shared_ptr<device_authority::DesktopAccountClient> client,
    std::shared_ptr<runtime::TimeSource> time);

// Answers one pending operation (run through the shutdown gate, the account gate and the guard).
std::expected<void, std::string> verify_native_task(const framework::AppHandle& app, const Outcome& outcome,
                                                    const task_confirmation::TaskPending& pending,
                                                    const lib::LocalTaskClient& client,
                                                    const task_confirmation::Binding& binding,
                                                    const gateway_recovery::Ticket& ticket,
                                                    base::SteadyTime deadline);

}  // namespace gateway_recovery_account
