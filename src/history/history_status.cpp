// The history status: gathered under the store lock, so no record is appended and no preference saved
// while it is read. Reading it prunes expired records first, with the saved retention only.

#include "base/result.hpp"
#include "history/history_lifecycle.hpp"
#include "history/history_store.hpp"
#include "wire/wire.hpp"

namespace computer_history {

std::expected<ComputerHistoryStatus, std::string> collect_status(const std::shared_ptr<HistoryState>& state) {
  auto store = state->store_lock.lock();
  if (!store)
    return base::fail(storage_unavailable_text);
  auto saved = load_saved_preferences(*state);
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  const std::optional<std::uint32_t> retention = saved_retention(*saved);
  policy::ComputerHistoryPreferences preferences = saved->value_or(policy::default_preferences());
  auto count = (*store)->count_records(now_ms(), retention);
  if (!count)
    return std::unexpected(std::move(count.error()));
  if (auto ok = binding_check(*state); !ok)
    return std::unexpected(std::move(ok.error()));
  const bool collecting = state->collecting.load(std::memory_order_acquire);
  auto last = state->last_recorded_at.lock();
  if (!last)
    return base::fail(status_unavailable_text);
  auto error = state->status_error.lock();
  if (!error)
    return base::fail(status_unavailable_text);
  return ComputerHistoryStatus{.supported = true,
                               .accessibility = true,
                               .collecting = collecting,
                               .preferences = std::move(preferences),
                               .consent_revision = policy::current_consent_revision,
                               .record_count = *count,
                               .last_recorded_at = **last,
                               .error = **error};
}

runtime::Task<std::expected<ComputerHistoryStatus, std::string>> read_status(
    std::shared_ptr<HistoryState> state) {
  auto job = [state] { return collect_status(state); };
  auto collected = co_await runtime::spawn_blocking(std::move(job));
  if (!collected)
    co_return base::fail(status_incomplete_text);
  co_return std::move(*collected);
}

std::string encode_status(const ComputerHistoryStatus& status) {
  std::string out;
  out.reserve(128);
  wire::append_json(out, status);
  return out;
}

}  // namespace computer_history
