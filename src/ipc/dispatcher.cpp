#include "ipc/dispatcher.hpp"

#include <algorithm>

namespace ipc {

namespace {

// The names sorted by byte order, with their commands, for a binary search that allocates nothing.
struct Sorted {
  std::array<std::pair<std::string_view, Cmd>, kCommandCount> entries;
  constexpr Sorted() : entries{} {
    for (std::size_t i = 0; i < kCommandCount; ++i)
      entries[i] = {kCommands[i].name, static_cast<Cmd>(i)};
    std::sort(entries.begin(), entries.end());
  }
};
constexpr Sorted kSorted{};

}  // namespace

std::optional<Cmd> find_command(std::string_view name) noexcept {
  const auto& e = kSorted.entries;
  auto it = std::lower_bound(e.begin(), e.end(), name,
                             [](const auto& a, std::string_view n) { return a.first < n; });
  if (it == e.end() || it->first != name)
    return std::nullopt;
  return it->second;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, runtime::Runtime& rt)
    : table_(std::move(table)), runtime_(&rt) {}

bool Dispatcher::dispatch(Call call) const {
  auto cmd = find_command(call.command);
  if (!cmd)
    return false;
  run(*cmd, std::move(call));
  return true;
}

void Dispatcher::run(Cmd cmd, Call&& call) const {
  const Handler& handler = table_->handler(cmd);
  if (!handler) {
    call.resolver.reject(kNotAvailable);
    return;
  }
  handler(*runtime_, std::move(call));
}

bool Dispatcher::operator()(framework::Invoke& invoke) const {
  auto cmd = find_command(invoke.command());
  if (!cmd)
    return false;
  run(*cmd, call_from(invoke));
  return true;
}

framework::InvokeHandler forwarding_handler(std::shared_ptr<const Dispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](framework::Invoke& invoke) { return (*dispatcher)(invoke); };
}

}  // namespace ipc
