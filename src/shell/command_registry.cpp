#include "shell/command_registry.hpp"

#include <utility>

#include "ipc/events.hpp"
#include "ipc/record_builder.hpp"
#include "shell/events.hpp"

namespace shell {

std::vector<ipc::Record> command_signatures(ipc::SignatureTypes& types) {
  using ipc::Cmd;
  std::vector<ipc::Record> records;
  records.reserve(ipc::kCommandCount);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr Cmd c = static_cast<Cmd>(I);
          if constexpr (ipc::is_declared_v<c>)
            records.push_back(ipc::detail::build_record<c>(types));
        }(),
        ...);
  }
  (std::make_index_sequence<ipc::kCommandCount>{});
  return records;
}

ipc::Registry build_registry() {
  ipc::Registry r;
  r.commands = command_signatures(r.types);
  r.events = ipc::typed_event_entries(r.types, application_events());
  return r;
}

}  // namespace shell
