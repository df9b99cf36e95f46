#include "history/history_lifecycle.hpp"

#include <algorithm>
#include <mutex>

#include "base/result.hpp"
#include "computer/access_policy.hpp"
#include "history/history_store.hpp"
#include "runtime/time_source.hpp"
#include "startup/app_runtime.hpp"

namespace computer_history {

namespace fs = std::filesystem;

HistoryState::HistoryState(fs::path directory, std::string own_app_id,
                           std::optional<lyceo::session::SessionCredential> session_binding)
    : directory(std::move(directory)),
      own_app_id(std::move(own_app_id)),
      session_binding(std::move(session_binding)),
      store_lock(std::in_place, this->directory) {}

HistoryLifecycle::HistoryLifecycle() = default;

namespace {

void raise_generation(HistoryState& state) {
  state.generation.fetch_add(1, std::memory_order_acq_rel);
  state.generation_changed.notify_all();
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::int64_t now_ms() {
  const auto wall = runtime::default_time()->wall_now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

Outcome binding_check(const HistoryState& state) {
  if (!state.session_binding)
    return {};
  return lyceo::session::current_credential(*state.session_binding);
}

std::expected<ComputerHistoryPreferences, std::string> load_preferences(const HistoryState& state) {
  if (auto ok = binding_check(state); !ok)
    return std::unexpected(std::move(ok.error()));
  return computer_history_store::read_preferences(state.directory, state.own_app_id);
}

std::expected<std::optional<ComputerHistoryPreferences>, std::string> load_saved_preferences(
    const HistoryState& state) {
  if (auto ok = binding_check(state); !ok)
    return std::unexpected(std::move(ok.error()));
  return computer_history_store::read_saved_preferences(state.directory, state.own_app_id);
}

void set_status_error(HistoryState& state, std::optional<std::string> error) {
  auto held = state.status_error.lock();
  if (!held)
    return;
  **held = std::move(error);
}

void disable_after_error(HistoryState& state, std::optional<std::string> error) {
  set_status_error(state, std::move(error));
  auto store = state.store_lock.lock();
  if (!store)
    return;
  // Only saved preferences are turned off: writing the defaults in place of a missing file would
  // set a retention the student never chose.
  auto preferences = load_saved_preferences(state);
  if (!preferences || !*preferences)
    return;
  (*preferences)->enabled = false;
  if (auto saved = computer_history_store::save_preferences(state.directory, **preferences); !saved)
    set_status_error(state, std::move(saved.error()));
}

std::expected<std::shared_ptr<HistoryState>, std::string> attach_store(HistoryLifecycle& lifecycle,
                                                                       const framework::AppHandle& app) {
  auto credential = lyceo::session::credential();
  if (!credential)
    return std::unexpected(std::move(credential.error()));
  auto settings = computer::policy::capture_settings_dir();
  if (!settings)
    return std::unexpected(std::move(settings.error()));
  const fs::path directory = *settings / std::string(computer_history_store::store_folder);
  auto current = lifecycle.current.lock();
  if (!current)
    return base::fail(lifecycle_unavailable_text);
  if (const auto& state = **current;
      state && same_path(state->directory, directory) && state->session_binding == *credential)
    return state;
  if (const auto& old = **current)
    raise_generation(*old);
  auto state = std::make_shared<HistoryState>(directory, app.context().identifier, std::move(*credential));
  **current = state;
  return state;
}

Outcome start_collection(const std::shared_ptr<HistoryState>& state) {
  if (auto ok = binding_check(*state); !ok)
    return ok;
  const std::uint64_t generation = state->generation.load(std::memory_order_acquire);
  runtime::Runtime* rt = runtime::Runtime::current();
  auto handle = state->collector.lock();
  if (!handle || rt == nullptr)
    return base::fail(lifecycle_unavailable_text);
  if (**handle)
    return base::fail(already_running_text);
  state->collecting.exchange(true);
  set_status_error(*state, std::nullopt);
  **handle = runtime::spawn(*rt, collector(state, generation));
  return {};
}

runtime::Task<Outcome> stop_collector(std::shared_ptr<HistoryState> state) {
  raise_generation(*state);
  std::optional<runtime::JoinHandle<void>> task;
  {
    auto handle = state->collector.lock();
    if (!handle)
      co_return base::fail(lifecycle_unavailable_text);
    task = std::exchange(**handle, std::nullopt);
  }
  if (!task) {
    state->collecting.exchange(false);
    co_return Outcome{};
  }
  auto ended = co_await task->join();
  if (!ended)
    co_return base::fail(stop_failed_text);
  state->collecting.exchange(false);
  co_return Outcome{};
}

namespace {

runtime::Task<Outcome> stop_current(HistoryLifecycle& lifecycle) {
  std::shared_ptr<HistoryState> state;
  {
    auto current = lifecycle.current.lock();
    if (!current)
      co_return base::fail(lifecycle_unavailable_text);
    state = **current;
  }
  if (!state)
    co_return Outcome{};
  auto held = co_await state->lifecycle_lock.lock();
  Outcome stopped = co_await stop_collector(state);
  // The database is let go with the collection (at quit, and before a sign-out locks the storage);
  // a later status or search opens it again. The store lock may be held across file work, so it is
  // taken on the blocking pool.
  auto closing = [state] {
    if (auto store = state->store_lock.lock())
      (*store)->close();
  };
  (void)co_await runtime::spawn_blocking(std::move(closing));
  co_return stopped;
}

}  // namespace

runtime::Task<Outcome> stop_collection(HistoryLifecycle& lifecycle) {
  co_return co_await stop_current(lifecycle);
}

runtime::Task<Outcome> stop_collection_at_exit(HistoryLifecycle& lifecycle) {
  co_return co_await stop_current(lifecycle);
}

Outcome stop_collection_blocking(const framework::AppHandle& app) {
  const auto lifecycle = app.try_state<HistoryLifecycle>();
  if (lifecycle == nullptr)
    return {};
  auto stopped = runtime::block_on(startup::runtime_of(app), stop_collection_at_exit(*lifecycle));
  if (!stopped)
    return base::fail(stop_failed_text);
  return *stopped;
}

runtime::Task<Outcome> restore_collection(framework::AppHandle app, HistoryLifecycle& lifecycle) {
  if (!lyceo::session::student_data_dir())
    co_return Outcome{};
  auto state = attach_store(lifecycle, app);
  if (!state)
    co_return std::unexpected(std::move(state.error()));
  auto held = co_await (*state)->lifecycle_lock.lock();
  if ((*state)->collecting.load(std::memory_order_acquire))
    co_return Outcome{};
  if (auto stopped = co_await stop_collector(*state); !stopped)
    co_return stopped;
  auto preferences = load_preferences(**state);
  if (!preferences)
    co_return std::unexpected(std::move(preferences.error()));
  if (preferences->enabled)
    co_return start_collection(*state);
  co_return Outcome{};
}

namespace {

std::mutex& collector_time_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<runtime::TimeSource>& configured_collector_time() {
  static std::shared_ptr<runtime::TimeSource> time;
  return time;
}

std::shared_ptr<runtime::TimeSource> collector_time() {
  std::lock_guard lock(collector_time_mutex());
  if (auto time = configured_collector_time())
    return time;
  return runtime::default_time();
}

}  // namespace

void set_collector_time(std::shared_ptr<runtime::TimeSource> time) {
  std::lock_guard lock(collector_time_mutex());
  configured_collector_time() = std::move(time);
}

runtime::Task<void> collector(std::shared_ptr<HistoryState> state, std::uint64_t generation) {
  struct Ending {
    HistoryState& state;
    ~Ending() { state.collecting.exchange(false); }
  } ending{*state};
  auto time = collector_time();
  const auto current = [&] {
    return binding_check(*state) && state->generation.load(std::memory_order_acquire) == generation;
  };
  for (;;) {
    if (!current())
      co_return;
    // The wait ends at the period or at the first raise of the generation, also one that came
    // between the check above and the start of the wait: the predicate is read after registering.
    auto period = time->sleep(collection_period);
    auto moved_on = state->generation_changed.wait_until(
        [&] { return state->generation.load(std::memory_order_acquire) != generation; });
    auto first_done = runtime::race<void, void>(std::move(period), std::move(moved_on));
    const std::size_t first = (co_await std::move(first_done)).index();
    if (!current())
      co_return;
    if (first == 1)
      continue;
    auto preferences = load_preferences(*state);
    if (!preferences) {
      set_status_error(*state, std::move(preferences.error()));
      co_return;
    }
    if (!preferences->enabled)
      co_return;
    auto step = [state, generation] { return capture_tick(state, generation); };
    auto stepped = co_await runtime::spawn_blocking(std::move(step));
    if (!current())
      co_return;
    if (!stepped) {
      disable_after_error(*state, std::string(collector_stopped_text));
      co_return;
    }
    std::optional<std::string> error;
    if (auto held = state->status_error.lock())
      error = **held;
    if (error) {
      disable_after_error(*state, std::move(error));
      co_return;
    }
  }
}

}  // namespace computer_history
