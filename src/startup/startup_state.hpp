#pragma once
// The shared start-up status: how far start-up (and, at the other end, the workspace teardown) has
// come. Closing is sticky: once the workspace is closing, only another closing step moves the phase.
//
// Ranks: base::LockRank::startup_status, then base::LockRank::startup_choice.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/private_storage_location.hpp"
#include "base/mutex.hpp"
#include "runtime/channels.hpp"
#include "startup/startup_status.hpp"

namespace startup_status {

inline constexpr std::string_view selection_unavailable = "Workspace selection is unavailable";
inline constexpr std::string_view selection_expired =
    "This workspace selection has expired. Use the current window.";
inline constexpr std::string_view selection_interrupted = "Workspace selection was interrupted";
inline constexpr std::string_view retry_refused = "Brevaro is already starting or needs to be restarted";

// A workspace choice offered to the user and not answered yet. Dropping it closes the reply
// channel, which tells the waiter that the selection was interrupted.
struct PendingWorkspaceChoice {
  std::string request_id;
  std::string binding_key;   // the account the choice was offered for
  std::string workspace_id;  // must not be empty for an answer to be accepted
  runtime::OneShotSender<private_storage_location::Choice> reply;
};

class Startup {
 public:
  Startup() = default;
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  void set_phase(Phase phase);
  void fail(std::string error, bool can_retry);
  void fail_close(std::string error);
  std::expected<void, std::string> begin_retry();
  std::expected<Status, std::string> snapshot();
  std::expected<void, std::string> answer_workspace_choice(std::string_view request_id,
                                                           std::string_view binding_key,
                                                           private_storage_location::Choice choice);

  // Offers a choice; no start-up step of this edition does, but the answering side needs a way in.
  // Replaces (and so interrupts) an earlier pending one. Nothing happens on a poisoned lock.
  void offer_workspace_choice(PendingWorkspaceChoice pending, std::optional<Workspace> workspace);

 private:
  friend struct StartupTestAccess;  // lets tests poison the locks
  struct Fields {
    std::optional<std::string> error;
    std::optional<Workspace> workspace;
    bool can_retry = false;
    Phase phase = Phase::OpeningStorage;
  };
  // Called with the status lock held.
  void drop_pending_choice();

  base::Mutex<Fields> status_{base::LockRank::startup_status};
  base::Mutex<std::optional<PendingWorkspaceChoice>> choice_{base::LockRank::startup_choice};
};

}  // namespace startup_status
