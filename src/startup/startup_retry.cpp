#include "startup/startup_retry.hpp"
#include "base/result.hpp"

namespace startup {

runtime::Task<std::optional<std::expected<void, std::string>>> retry_startup(startup_status::Startup& status,
                                                                             RetryHooks hooks) {
  using Answer = std::expected<void, std::string>;
  auto snap = status.snapshot();
  if (!snap)
    co_return Answer(std::unexpected(std::move(snap.error())));
  if (snap->phase == startup_status::Phase::CloseFailed) {
    auto closed = co_await hooks.close_workspace();
    if (!closed)
      co_return Answer(std::unexpected(std::move(closed.error())));
    hooks.restart();
    co_return std::nullopt;
  }
  if (hooks.init_state_registered())
    co_return Answer(base::fail(restart_to_finish));
  if (auto begun = status.begin_retry(); !begun)
    co_return Answer(std::unexpected(std::move(begun.error())));
  // The phase is openingStorage already, so a status read after the answer never sees the failure.
  hooks.spawn_supervisor();
  co_return Answer{};
}

}  // namespace startup
