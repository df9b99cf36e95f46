#pragma once
// The capture helper's result (the one JSON object that it prints on its standard output) and the
// status of live window sharing.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "computer/computer.hpp"
#include "wire/wire.hpp"

namespace computer::capture {

// Every key may be left out; undeclared keys are ignored, a repeated one is refused. Not exported.
struct Observation {
  std::optional<std::string> image;  // base64 of a PNG file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> text;  // one distinct accessible text per line
  std::optional<std::string> text_error;
  bool truncated = false;
  std::optional<std::string> error;  // a failed capture; the other keys then carry nothing
};
BOOST_DESCRIBE_STRUCT(Observation, (), (image, width, height, text, text_error, truncated, error))
constexpr wire::Record wire_traits(const Observation*) {
  return {.name = "Observation", .rename_all = base::CaseRule::camel, .default_all = true};
}

enum class ComputerLivePhase { Live, Starting, Paused, Stopped };
BOOST_DESCRIBE_ENUM(ComputerLivePhase, Live, Starting, Paused, Stopped)
constexpr wire::Enum wire_traits(const ComputerLivePhase*) {
  return {.name = "ComputerLivePhase",
          .module = "verizorodar_uva::computer::capture",
          .rename_all = base::CaseRule::camel};
}

enum class ComputerLivePauseReason { Minimized, Unavailable, Locked, Permission, Closed, User };
BOOST_DESCRIBE_ENUM(ComputerLivePauseReason, Minimized, Unavailable, Locked, Permission, Closed, User)
constexpr wire::Enum wire_traits(const ComputerLivePauseReason*) {
  return {.name = "ComputerLivePauseReason",
          .module = "verizorodar_uva::computer::capture",
          .rename_all = base::CaseRule::camel};
}

// The result of `computer_live`. Only "owner" (none) and "epoch" (0) may be missing on reading; every
// other key is required. The epoch is a plain number here, not a checked control epoch.
struct ComputerLiveStatus {
  std::optional<std::string> owner;
  std::uint64_t epoch = 0;
  bool active = false;
  bool starting = false;
  std::uint32_t revision = 0;
  std::optional<std::uint32_t> window_id;
  std::optional<std::string> image;
  std::optional<std::string> error;
  std::optional<ComputerApplication> application;
  ComputerLivePhase phase = ComputerLivePhase::Stopped;
  std::optional<ComputerLivePauseReason> pause_reason;
  bool recoverable = false;
};
BOOST_DESCRIBE_STRUCT(ComputerLiveStatus, (),
                      (owner, epoch, active, starting, revision, window_id, image, error, application, phase,
                       pause_reason, recoverable))
constexpr wire::Record wire_traits(const ComputerLiveStatus*) {
  return wire::Record{.name = "ComputerLiveStatus",
                      .module = "verizorodar_uva::computer::capture",
                      .rename_all = base::CaseRule::camel}
      .field("owner", {.defaulted = true})
      .field("epoch", {.defaulted = true, .binding = wire::Prim::f64});
}

}  // namespace computer::capture
