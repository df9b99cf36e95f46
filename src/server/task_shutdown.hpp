#pragma once
// The quit and task-checkpoint protocol: the notice that the front end sees, and the checkpoint
// exchange with the local service (POST "/global/shutdown").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace task_shutdown {

// Named framework event to the window labelled "main", with a ShutdownNotice payload.
inline constexpr std::string_view checkpoint_event = "brevaro:task-checkpoint";

// Result of `task_shutdown_status` and payload of the checkpoint event.
struct ShutdownNotice {
  std::optional<std::string> id;  // the open quit request; none while idle
  std::uint32_t generation = 0;
  std::string phase;  // "idle", "preparing", "cancelling", "ready"; the event also carries "blocked"

  // The notice of a generation: its ticket's id and number with `phase`.
  template <class Ticket>
  static ShutdownNotice for_ticket(const Ticket& ticket, std::string_view phase) {
    return ShutdownNotice{ticket.id, ticket.generation, std::string(phase)};
  }
};
BOOST_DESCRIBE_STRUCT(ShutdownNotice, (), (id, generation, phase))
constexpr wire::Record wire_traits(const ShutdownNotice*) {
  return {.name = "ShutdownNotice",
          .module = "verizorodar_uva::task_shutdown",
          .rename_all = base::CaseRule::camel};
}

// Body of POST "/global/shutdown": {"action","id"} in this order.
struct CheckpointRequest {
  std::string action;  // "prepare", "cancel" or "inspect"
  std::string id;      // must come back as the reply's "id"
};
BOOST_DESCRIBE_STRUCT(CheckpointRequest, (), (action, id))
constexpr wire::Record wire_traits(const CheckpointRequest*) {
  return {.name = "CheckpointRequest"};
}

// The service's reply to a checkpoint request (named CheckpointAck where the quit protocol is
// described). Undeclared keys are ignored; a repeated key is refused.
struct CheckpointReply {
  std::string id;
  bool ready = false;            // the active work is safe to stop (an answer to "prepare")
  std::uint64_t expires_at = 0;  // Unix milliseconds until which a ready answer holds
  std::optional<std::vector<std::uint32_t>> terminals;  // terminal process ids (answer to "inspect")
};
BOOST_DESCRIBE_STRUCT(CheckpointReply, (), (id, ready, expires_at, terminals))
constexpr wire::Record wire_traits(const CheckpointReply*) {
  return wire::Record{.name = "CheckpointReply", .rename_all = base::CaseRule::camel}.field(
      "terminals", {.defaulted = true});
}

}  // namespace task_shutdown
