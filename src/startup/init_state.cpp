#include "startup/init_state.hpp"

#include <variant>

namespace {
bool is_done(const InitStep& step) {
  return std::holds_alternative<init_step::Done>(step);
}
}  // namespace

InitChannel make_init_channel(InitStep initial) {
  auto [publisher, subscription] = runtime::watch<InitStep>(std::move(initial));
  return InitChannel{std::move(publisher), std::move(subscription)};
}

runtime::Task<void> forward_init_steps(runtime::WatchSubscriber<InitStep> subscription,
                                       std::function<void(std::string)> send) {
  auto first = subscription.borrow();
  send(to_channel_json(first));
  if (is_done(first))
    co_return;
  while (true) {
    // "changed" is checked before "publisher gone", so a done published just before the last
    // publisher went is still forwarded.
    auto changed = co_await subscription.changed();
    if (!changed)
      co_return;
    auto step = subscription.borrow_and_update();
    send(to_channel_json(step));
    if (is_done(step))
      co_return;
  }
}
