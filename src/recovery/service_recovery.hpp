#pragma once
// The local-service recovery watcher's notice: the result of the recovery commands and the payload
// of the named event "brevaro:service-recovery", sent to every window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace service_recovery {

inline constexpr std::string_view transition_event = "brevaro:service-recovery";

struct RecoveryNotice {
  std::uint32_t revision = 0;
  std::string phase;  // the watcher's current step, as the watcher names it
  std::uint32_t attempt = 0;
  std::uint32_t limit = 0;
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(RecoveryNotice, (), (revision, phase, attempt, limit, reason))
constexpr wire::Record wire_traits(const RecoveryNotice*) {
  return {.name = "RecoveryNotice",
          .module = "verizorodar_uva::service_recovery",
          .rename_all = base::CaseRule::camel};
}

}  // namespace service_recovery
