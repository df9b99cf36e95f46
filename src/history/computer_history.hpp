#pragma once
// The computer-history status: what the status, pause, clear and update commands answer.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "history/computer_history_policy.hpp"
#include "wire/wire.hpp"

namespace computer_history {

struct ComputerHistoryStatus {
  bool supported = false;
  bool accessibility = false;  // reading other applications' window text is possible
  bool collecting = false;     // the collector is running
  policy::ComputerHistoryPreferences preferences;
  std::uint32_t consent_revision = 0;  // the revision collection requires
  std::uint32_t record_count = 0;      // after expired records were removed
  // Unix milliseconds of the newest record stored since the store was attached; none after a clear.
  std::optional<std::int64_t> last_recorded_at;
  std::optional<std::string> error;  // the last collection error sentence
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryStatus, (),
                      (supported, accessibility, collecting, preferences, consent_revision, record_count,
                       last_recorded_at, error))
constexpr wire::Record wire_traits(const ComputerHistoryStatus*) {
  return wire::Record{.name = "ComputerHistoryStatus",
                      .module = "verizorodar_uva::computer_history",
                      .rename_all = base::CaseRule::camel}
      .field("last_recorded_at", {.binding = wire::Prim::f64});
}

}  // namespace computer_history
