#pragma once
// Computer control state: the control status (commands, event and "computer-control.json"), the
// control epoch that requests hand back, and the exchange with the local service
// (POST "/global/computer-control").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace computer::control {

inline constexpr std::string_view state_event = "brevaro:computer-control-state";
// Carries a plain JSON string: the text of the failure.
inline constexpr std::string_view sync_error_event = "brevaro:computer-control-sync-error";
inline constexpr std::string_view status_file = "computer-control.json";

// The largest integer that the front end's numbers hold exactly (2^53 - 1).
inline constexpr std::uint64_t max_safe_epoch = 9007199254740991ULL;
inline constexpr std::string_view epoch_not_safe = "Computer control epoch must be a safe integer";
constexpr bool is_safe_epoch(std::uint64_t epoch) {
  return epoch <= max_safe_epoch;
}

// Undeclared keys are refused. The decoder takes any 64-bit epoch; keeping stored epochs within
// is_safe_epoch is the owner's rule, since the front end could not hand a larger one back exactly.
struct ComputerControlStatus {
  bool paused = false;
  std::uint64_t epoch = 0;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(ComputerControlStatus, (), (paused, epoch, error))
constexpr wire::Record wire_traits(const ComputerControlStatus*) {
  return wire::Record{.name = "ComputerControlStatus",
                      .module = "verizorodar_uva::computer::control",
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("epoch", {.binding = wire::Prim::f64})
      .field("error", {.defaulted = true});
}

// The argument `expectedEpoch` / `controlEpoch`: one JSON integer from 0 to 2^53 - 1, compared
// exactly with the current epoch.
struct ComputerControlEpoch {
  std::uint64_t value = 0;
  friend bool operator==(const ComputerControlEpoch&, const ComputerControlEpoch&) = default;
};
// A non-number or a number with a fraction or exponent is the wrong type, a negative one an invalid
// value, one above max_safe_epoch `epoch_not_safe`.
std::expected<ComputerControlEpoch, std::string> deserialize_epoch(const boost::json::value& v);
void serialize_epoch(const ComputerControlEpoch& epoch, boost::json::value& out);
constexpr wire::Custom<ComputerControlEpoch> wire_traits(const ComputerControlEpoch*) {
  return {.name = "ComputerControlEpoch",
          .module = "verizorodar_uva::computer::control",
          .doc =
              " The front end sends one safe integer; native comparison stays exact on the u64.\n"
              " Only this bounded wire value is exported as a number.",
          .decode = &deserialize_epoch,
          .encode = &serialize_epoch,
          .binding = wire::Prim::f64,
          .transparent = true,
          .deserialize_with = "deserialize_epoch"};
}

// Body of the POST to the local service: the decision it is asked to take over. Keys in the order
// "epoch", "paused".
struct ControlRequest {
  std::uint64_t epoch = 0;
  bool paused = false;
};
BOOST_DESCRIBE_STRUCT(ControlRequest, (), (epoch, paused))
constexpr wire::Record wire_traits(const ControlRequest*) {
  return {.name = "ControlRequest"};
}

// The service's acknowledgement. Undeclared keys are ignored; a repeated key is refused. Acceptance
// rests on "paused" and "epoch"; "cancelled" is decoded but not compared.
struct Reply {
  bool paused = false;
  std::uint64_t epoch = 0;
  std::uint32_t cancelled = 0;
};
BOOST_DESCRIBE_STRUCT(Reply, (), (paused, epoch, cancelled))
constexpr wire::Record wire_traits(const Reply*) {
  return {.name = "Reply"};
}

}  // namespace computer::control
