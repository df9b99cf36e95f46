#include "history/history_lifecycle.hpp"
#include "base/result.hpp"

namespace computer_history {

runtime::Task<std::expected<void, std::string>> restore_collection(framework::AppHandle app,
                                                                   HistoryLifecycle& state) {
  (void)app;
  auto held = state.fields.lock();
  if (!held)
    co_return base::fail("Computer history is unavailable");
  (*held)->collecting = false;
  co_return std::expected<void, std::string>{};
}

}  // namespace computer_history
