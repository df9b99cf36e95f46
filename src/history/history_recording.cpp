// One capture step of the collector: computer use captures the foreground window's text, and the
// text becomes a record when the collection is still current at every check on the way, the last one
// at the commit, under the session's lock.

#include "base/random.hpp"
#include "base/result.hpp"
#include "computer/window_capture.hpp"
#include "history/history_lifecycle.hpp"
#include "history/history_policy.hpp"
#include "history/history_store.hpp"

namespace computer_history {

namespace {

bool same_generation(const HistoryState& state, std::uint64_t generation) {
  return state.generation.load(std::memory_order_acquire) == generation;
}

// Runs `operation` while the session's lock is held and the binding is still the signed-in student,
// so that no sign-out can come between the check and the operation.
Outcome with_credential_for_history_commit(const lyceo::session::SessionCredential& binding,
                                           const std::function<Outcome()>& operation) {
  lyceo::session::SessionGlobals* g = lyceo::session::globals();
  if (g == nullptr)
    return base::fail(lyceo::session::unavailable_code);
  auto record = lyceo::session::lock_state(*g);
  auto signed_in = lyceo::session::credential_if_signed_in(*record);
  if (!signed_in || !(*signed_in == binding))
    return base::fail(lyceo::session::signed_out_code);
  return operation();
}

}  // namespace

Outcome check_collection_current(const HistoryState& state, std::uint64_t generation,
                                 const computer::windows::WindowTarget& window) {
  if (auto ok = binding_check(state); !ok)
    return ok;
  if (!same_generation(state, generation))
    return base::fail(changed_text);
  auto preferences = load_preferences(state);
  if (!preferences)
    return std::unexpected(std::move(preferences.error()));
  if (auto ok = policy::check_app_allowed(*preferences, state.own_app_id, window.bundle_id); !ok)
    return ok;
  return computer::windows::require_active_desktop(window, true);
}

Outcome check_before_commit(const HistoryState& state, std::uint64_t generation,
                            const std::function<Outcome()>& window_check, bool& refused) {
  if (auto ok = binding_check(state); !ok) {
    refused = true;
    return ok;
  }
  if (!same_generation(state, generation)) {
    refused = true;
    return base::fail(changed_text);
  }
  auto checked = window_check ? window_check() : Outcome{};
  refused = !checked;
  return checked;
}

Outcome commit_if_current(const HistoryState& state, std::uint64_t generation,
                          const std::function<Outcome()>& commit) {
  const std::function<Outcome()> guarded = [&]() -> Outcome {
    if (!same_generation(state, generation))
      return base::fail(changed_before_commit_text);
    return commit();
  };
  if (state.session_binding)
    return with_credential_for_history_commit(*state.session_binding, guarded);
  return guarded();
}

Outcome record_capture(HistoryState& state, std::uint64_t generation,
                       const computer::ComputerInspection& capture,
                       const std::function<Outcome()>& window_check) {
  bool refused = false;
  Outcome result = [&]() -> Outcome {
    auto store = state.store_lock.lock();
    if (!store)
      return base::fail(storage_unavailable_text);
    if (auto ok = binding_check(state); !ok)
      return ok;
    if (!same_generation(state, generation))
      return base::fail(changed_text);
    auto preferences = load_preferences(state);
    if (!preferences)
      return std::unexpected(std::move(preferences.error()));
    if (auto ok = policy::check_app_allowed(*preferences, state.own_app_id, capture.application.bundle_id);
        !ok)
      return ok;
    policy::ComputerHistoryRecord record{.id = base::uuid_v4(),
                                         .captured_at = now_ms(),
                                         .bundle_id = capture.application.bundle_id,
                                         .application = capture.application.name,
                                         .text = capture.text,
                                         .truncated = capture.truncated};
    const std::int64_t captured_at = record.captured_at;
    const computer_history_store::Check still_current = [&] {
      return check_before_commit(state, generation, window_check, refused);
    };
    const computer_history_store::CommitGuard guard = [&](const computer_history_store::Check& commit) {
      return commit_if_current(state, generation, commit);
    };
    auto stored = (*store)->append_record(std::move(record), captured_at, preferences->retention_days,
                                          still_current, guard);
    if (!stored)
      return std::unexpected(std::move(stored.error()));
    if (*stored)
      if (auto last = state.last_recorded_at.lock())
        **last = captured_at;
    return {};
  }();
  // Only the store's own failures, met while the collection is still current, reach the status (and
  // through it turn collection off); a refused check or a collection that moved on goes back alone.
  if (!result && binding_check(state) && same_generation(state, generation) && !refused)
    set_status_error(state, result.error());
  return result;
}

Outcome capture_tick(const std::shared_ptr<HistoryState>& state, std::uint64_t generation) {
  if (auto ok = binding_check(*state); !ok)
    return ok;
  if (!same_generation(*state, generation))
    return base::fail(changed_text);
  auto action = computer::try_action_lock();
  if (!action)
    return std::unexpected(std::move(action.error()));
  const computer::HistoryStep step{
      .check_collection_current =
          [&](const computer::windows::WindowTarget& window) {
            return check_collection_current(*state, generation, window);
          },
      .record_capture =
          [&](const computer::ComputerInspection& capture, const computer::Recheck& window_check) {
            return record_capture(*state, generation, capture, window_check);
          },
  };
  return computer::capture_foreground_window(step);
}

}  // namespace computer_history
