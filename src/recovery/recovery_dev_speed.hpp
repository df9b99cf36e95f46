#pragma once
// Development runs of the real program that watch a whole recovery in seconds: a variable names how
// many times faster the recovery's waits run. Only a development build reads it; in a release build
// the reading is compiled out and every wait keeps its real length.

#include <memory>
#include <optional>
#include <string_view>

#include "framework/paths.hpp"
#include "runtime/time_source.hpp"

namespace recovery {

inline constexpr unsigned max_development_speed = 10000;

// The factor that `variable` names (a whole number from 1 to 10000), when this build reads it. Unset
// or empty: nothing. Any other value: nothing, with one line on stderr.
std::optional<unsigned> development_speed(const framework::EnvLookup& env, std::string_view variable);

// Real time running `factor` times faster: a sleep of d lasts d / factor, and both readings advance
// `factor` times as fast as the real clocks from the moment the source is made.
std::shared_ptr<runtime::TimeSource> faster_time(unsigned factor);

}  // namespace recovery
