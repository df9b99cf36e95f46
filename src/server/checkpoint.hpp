#pragma once
// The task checkpoint with the local service: the exchange on POST "/global/shutdown" (prepare,
// cancel, inspect), the quit preparation that asks until the service's active work is safe, and the
// checkpoint before the service may be stopped, shared by quitting, kill_sidecar and restart_desktop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "server/shutdown_state.hpp"
#include "server/task_shutdown.hpp"

namespace net {
class Error;
}

namespace task_shutdown {

inline constexpr std::size_t max_reply_bytes = 4096;
// A prepare acknowledgement must hold the checkpoint this long from now, no shorter and no longer.
inline constexpr std::uint64_t min_hold_ms = 2001;
inline constexpr std::uint64_t max_hold_ms = 31000;
inline constexpr std::size_t max_terminals = 128;

using CheckpointAck = CheckpointReply;

struct NotReady {};
struct Ready {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t expires_at = 0;
};
struct CancelConfirmed {};
struct Terminals {
  std::vector<std::uint32_t> pids;
};
// The cancellable exchange's extra result: the ticket was cancelled first.
struct Cancelled {};
using CheckpointOutcome = std::variant<NotReady, Ready, CancelConfirmed, Terminals, Cancelled>;

// "/global/shutdown" on the owned loopback service's base URL.
std::expected<std::string, std::string> shutdown_url(std::string_view base);

std::expected<CheckpointOutcome, std::string> verify_acknowledgement(const CheckpointAck& ack,
                                                                     std::string_view id,
                                                                     std::string_view action,
                                                                     const base::Clock& clock);

// The text for a transport failure: headline and detail, "headline (detail)".
std::string describe_request_error(const net::Error& error, bool reply_phase);

// One complete exchange; the time limit covers everything up to the end of the body.
runtime::Task<std::expected<CheckpointOutcome, std::string>> send_checkpoint_request(
    TaskFence fence, std::string id, std::string action, std::chrono::milliseconds limit,
    std::shared_ptr<base::Clock> clock = base::system_clock());
// The same, raced against the ticket's cancellation: `Cancelled` when that came first.
runtime::Task<std::expected<CheckpointOutcome, std::string>> send_checkpoint_request(
    TaskFence fence, std::string id, std::string action, std::chrono::milliseconds limit, TicketPtr ticket,
    std::shared_ptr<base::Clock> clock = base::system_clock());

// Ends once the ticket is cancelled (at once when it already is).
runtime::Task<void> wait_ticket_cancelled(TicketPtr ticket);

// Why a preparation ended without a lease: its text, or the ticket's cancellation.
struct PrepareFailure {
  std::string text;
  bool by_cancellation = false;
};

std::expected<void, PrepareFailure> ensure_preparation_current(const framework::AppHandle& app,
                                                               const ShutdownTicket& ticket,
                                                               const server::OwnedService& started_with);

// Asks the service to hold a safe checkpoint until it confirms; answers the lease payload.
runtime::Task<std::expected<ReadyLease, PrepareFailure>> prepare_quit(std::optional<ReadyLease> prior,
                                                                      framework::AppHandle app,
                                                                      TicketPtr ticket);

// Withdraws the ticket's prepare request from the service; failures are only logged.
runtime::Task<void> cancel_task_fence(TicketPtr ticket, std::chrono::milliseconds limit);

// Starts or resumes a generation, runs the preparation within the quiet-quit deadline and records the
// confirmed lease (the phase is then Ready), or withdraws the abandoned generation and answers why.
runtime::Task<std::expected<void, std::string>> checkpoint_before_exit(framework::AppHandle app);

}  // namespace task_shutdown
