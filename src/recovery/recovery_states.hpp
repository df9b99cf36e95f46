#pragma once
// The shared states of the two recovery watchers, registered by setup in their initial states. The
// watchers themselves fill these in; until they run, the states only record that nothing is being
// recovered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "framework/app.hpp"
#include "recovery/recovery_state.hpp"

namespace gateway_recovery {

struct Recovery {
  struct Fields {
    std::optional<std::string> expected;
    std::optional<std::string> authorized_account;
    std::uint64_t generation = 0;
  };
  base::Mutex<Fields> fields{base::LockRank::model_connection_recovery};
  base::Mutex<> in_flight;
};

}  // namespace gateway_recovery
