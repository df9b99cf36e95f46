#include "history/history_commands.hpp"

#include "base/result.hpp"
#include "computer/main_app_guard.hpp"
#include "history/commands.hpp"
#include "history/history_policy.hpp"
#include "history/history_store.hpp"

namespace computer_history {

namespace {

using StatusResult = std::expected<ComputerHistoryStatus, std::string>;

// The change step: under one hold of the store lock, the retention about to be saved is applied
// first (so a shorter one deletes the older records before the new preferences exist), then the
// preferences are saved and, for a clear, the database emptied.
Outcome change_step(const std::shared_ptr<HistoryState>& state, const ComputerHistoryPreferences& preferences,
                    bool clear) {
  auto store = state->store_lock.lock();
  if (!store)
    return base::fail(storage_unavailable_text);
  if (auto ok = binding_check(*state); !ok)
    return ok;
  if (!clear)
    if (auto counted = (*store)->count_records(now_ms(), preferences.retention_days); !counted)
      return std::unexpected(std::move(counted.error()));
  if (auto ok = computer_history_store::save_preferences(state->directory, preferences); !ok)
    return ok;
  if (clear)
    return (*store)->clear();
  return {};
}

}  // namespace

runtime::Task<StatusResult> apply_change(std::shared_ptr<HistoryState> state,
                                         std::optional<ComputerHistoryPreferences> preferences, bool clear) {
  auto held = co_await state->lifecycle_lock.lock();
  auto stopping = stop_collector(state);
  if (auto stopped = co_await std::move(stopping); !stopped)
    co_return std::unexpected(std::move(stopped.error()));

  ComputerHistoryPreferences next;
  if (preferences) {
    auto valid = policy::validate_preferences(std::move(*preferences), state->own_app_id);
    if (!valid)
      co_return std::unexpected(std::move(valid.error()));
    next = std::move(*valid);
  } else {
    auto saved = load_saved_preferences(*state);
    if (!clear && !(saved && *saved)) {
      // A pause with no preferences to turn off (none saved, or the file cannot be read): the
      // collector has stopped, and nothing is pruned or written, since no retention the student set
      // is known. The status then reports the file's error, if it has one.
      set_status_error(*state, std::nullopt);
      auto reading = read_status(state);
      co_return co_await std::move(reading);
    }
    next = saved && *saved ? **saved : policy::default_preferences();
    next.enabled = false;
  }
  if (clear)
    next.enabled = false;
  const bool restart = next.enabled;

  if (auto ok = binding_check(*state); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto job = [state, next, clear] { return change_step(state, next, clear); };
  auto changed = co_await runtime::spawn_blocking(std::move(job));
  if (!changed)
    co_return base::fail(save_incomplete_text);
  if (!*changed) {
    disable_after_error(*state, changed->error());
    co_return std::unexpected(std::move(changed->error()));
  }

  if (clear)
    if (auto last = state->last_recorded_at.lock())
      **last = std::nullopt;
  set_status_error(*state, std::nullopt);
  if (restart)
    if (auto started = start_collection(state); !started)
      co_return std::unexpected(std::move(started.error()));
  auto reading = read_status(state);
  co_return co_await std::move(reading);
}

std::expected<policy::ComputerHistoryPage, std::string> search_step(
    const std::shared_ptr<HistoryState>& state, const policy::ComputerHistoryQuery& query) {
  auto store = state->store_lock.lock();
  if (!store)
    return base::fail(storage_unavailable_text);
  auto saved = load_saved_preferences(*state);
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  const std::optional<std::uint32_t> retention = saved_retention(*saved);
  auto page = (*store)->search(query, now_ms(), retention);
  if (!page)
    return page;
  // The page goes back only to the student it was read for.
  if (auto ok = binding_check(*state); !ok)
    return std::unexpected(std::move(ok.error()));
  return page;
}

namespace {

using LifecycleRef = std::shared_ptr<HistoryLifecycle>;

runtime::Task<StatusResult> status_body(ipc::AppHandle app, ipc::Webview webview, LifecycleRef lifecycle) {
  if (auto ok = computer::policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto state = attach_store(*lifecycle, app);
  if (!state)
    co_return std::unexpected(std::move(state.error()));
  auto reading = read_status(*state);
  co_return co_await std::move(reading);
}

runtime::Task<StatusResult> change_body(ipc::AppHandle app, ipc::Webview webview, LifecycleRef lifecycle,
                                        std::optional<ComputerHistoryPreferences> input, bool clear) {
  if (auto ok = computer::policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (input) {
    // Refused before the store is attached or the collector touched.
    auto valid = policy::validate_preferences(std::move(*input), app.context().identifier);
    if (!valid)
      co_return std::unexpected(std::move(valid.error()));
    input = std::move(*valid);
  }
  auto state = attach_store(*lifecycle, app);
  if (!state)
    co_return std::unexpected(std::move(state.error()));
  auto changing = apply_change(*state, std::move(input), clear);
  co_return co_await std::move(changing);
}

runtime::Task<std::expected<policy::ComputerHistoryPage, std::string>> query_body(
    ipc::AppHandle app, ipc::Webview webview, LifecycleRef lifecycle, policy::ComputerHistoryQuery input) {
  if (auto ok = computer::policy::require_main_app(webview); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto ok = policy::validate_query(input); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto state = attach_store(*lifecycle, app);
  if (!state)
    co_return std::unexpected(std::move(state.error()));
  auto job = [state = *state, input = std::move(input)] { return search_step(state, input); };
  auto searched = co_await runtime::spawn_blocking(std::move(job));
  if (!searched)
    co_return base::fail(search_incomplete_text);
  co_return std::move(*searched);
}

}  // namespace

void install_history_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::computer_history_status>(&status_body);
  table.set_body<ipc::Cmd::computer_history_query>(&query_body);
  table.set_body<ipc::Cmd::computer_history_update>(
      [](ipc::AppHandle app, ipc::Webview webview, LifecycleRef lifecycle,
         ComputerHistoryPreferences input) -> runtime::Task<StatusResult> {
        return change_body(std::move(app), std::move(webview), std::move(lifecycle), std::move(input), false);
      });
  table.set_body<ipc::Cmd::computer_history_pause>(
      [](ipc::AppHandle app, ipc::Webview webview, LifecycleRef lifecycle) -> runtime::Task<StatusResult> {
        return change_body(std::move(app), std::move(webview), std::move(lifecycle), std::nullopt, false);
      });
  table.set_body<ipc::Cmd::computer_history_clear>(
      [](ipc::AppHandle app, ipc::Webview webview, LifecycleRef lifecycle) -> runtime::Task<StatusResult> {
        return change_body(std::move(app), std::move(webview), std::move(lifecycle), std::nullopt, true);
      });
}

}  // namespace computer_history
