#pragma once
// The start-up status: the result of `get_startup_status`.

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace startup_status {

inline constexpr std::string_view unavailable = "Startup status is unavailable";

enum class Phase {
  ChoosingWorkspace,
  OpeningStorage,
  AwaitingKeychain,
  StartingService,
  Ready,
  Failed,
  Closing,
  CloseFailed,
};
BOOST_DESCRIBE_ENUM(Phase, ChoosingWorkspace, OpeningStorage, AwaitingKeychain, StartingService, Ready,
                    Failed, Closing, CloseFailed)
constexpr wire::Enum wire_traits(const Phase*) {
  return {.name = "Phase", .module = "verizorodar_uva::startup_status", .rename_all = base::CaseRule::camel};
}

// The workspace offered while the phase is "choosingWorkspace".
struct Workspace {
  std::string id;
  bool current_exists = false;
};
BOOST_DESCRIBE_STRUCT(Workspace, (), (id, current_exists))
constexpr wire::Record wire_traits(const Workspace*) {
  return {
      .name = "Workspace", .module = "verizorodar_uva::startup_status", .rename_all = base::CaseRule::camel};
}

struct Status {
  Phase phase = Phase::ChoosingWorkspace;
  std::optional<std::string> error;
  bool can_retry = false;  // the failure may be retried with `retry_startup`
  std::optional<Workspace> workspace;
};
BOOST_DESCRIBE_STRUCT(Status, (), (phase, error, can_retry, workspace))
constexpr wire::Record wire_traits(const Status*) {
  return {.name = "Status", .module = "verizorodar_uva::startup_status", .rename_all = base::CaseRule::camel};
}

}  // namespace startup_status
