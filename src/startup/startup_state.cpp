#include "startup/startup_state.hpp"
#include "base/result.hpp"

#include <utility>

namespace startup_status {

namespace {
bool is_closing(Phase p) {
  return p == Phase::Closing || p == Phase::CloseFailed;
}
}  // namespace

void Startup::drop_pending_choice() {
  std::optional<PendingWorkspaceChoice> dropped;
  if (auto choice = choice_.lock())
    dropped = std::exchange(**choice, std::nullopt);
  // The reply channel closes here, after the choice lock is released.
}

void Startup::set_phase(Phase phase) {
  auto st = status_.lock();
  if (!st)
    return;
  if (phase != Phase::Closing && is_closing((*st)->phase))
    return;
  drop_pending_choice();
  (*st)->error.reset();
  (*st)->workspace.reset();
  (*st)->can_retry = false;
  (*st)->phase = phase;
}

void Startup::fail(std::string error, bool can_retry) {
  auto st = status_.lock();
  if (!st || is_closing((*st)->phase))
    return;
  drop_pending_choice();
  (*st)->error = std::move(error);
  (*st)->workspace.reset();
  (*st)->can_retry = can_retry;
  (*st)->phase = Phase::Failed;
}

void Startup::fail_close(std::string error) {
  auto st = status_.lock();
  if (!st)
    return;
  drop_pending_choice();
  (*st)->error = std::move(error);
  (*st)->workspace.reset();
  (*st)->can_retry = true;
  (*st)->phase = Phase::CloseFailed;
}

std::expected<void, std::string> Startup::begin_retry() {
  auto st = status_.lock();
  if (!st)
    return base::fail(unavailable);
  if ((*st)->phase != Phase::Failed || !(*st)->can_retry)
    return base::fail(retry_refused);
  drop_pending_choice();
  (*st)->error.reset();
  (*st)->workspace.reset();
  (*st)->can_retry = false;
  (*st)->phase = Phase::OpeningStorage;
  return {};
}

std::expected<Status, std::string> Startup::snapshot() {
  auto st = status_.lock();
  if (!st)
    return base::fail(unavailable);
  return Status{.phase = (*st)->phase,
                .error = (*st)->error,
                .can_retry = (*st)->can_retry,
                .workspace = (*st)->workspace};
}

std::expected<void, std::string> Startup::answer_workspace_choice(std::string_view request_id,
                                                                  std::string_view binding_key,
                                                                  private_storage_location::Choice choice) {
  auto st = status_.lock();
  if (!st)
    return base::fail(unavailable);
  auto pending = choice_.lock();
  if (!pending)
    return base::fail(selection_unavailable);
  auto& slot = **pending;
  if ((*st)->phase != Phase::ChoosingWorkspace || !slot || slot->request_id != request_id ||
      slot->binding_key != binding_key || slot->workspace_id.empty())
    return base::fail(selection_expired);
  auto taken = std::move(*slot);
  slot.reset();
  (*st)->error.reset();
  (*st)->workspace.reset();
  (*st)->can_retry = false;
  (*st)->phase = Phase::OpeningStorage;
  // The one-shot send never blocks, so it may run under both locks.
  if (!taken.reply.send(choice))
    return base::fail(selection_interrupted);
  return {};
}

void Startup::offer_workspace_choice(PendingWorkspaceChoice pending, std::optional<Workspace> workspace) {
  auto st = status_.lock();
  if (!st)
    return;
  std::optional<PendingWorkspaceChoice> replaced;
  if (auto slot = choice_.lock()) {
    replaced = std::exchange(**slot, std::move(pending));
  } else {
    return;
  }
  (*st)->error.reset();
  (*st)->workspace = std::move(workspace);
  (*st)->can_retry = false;
  (*st)->phase = Phase::ChoosingWorkspace;
}

}  // namespace startup_status
