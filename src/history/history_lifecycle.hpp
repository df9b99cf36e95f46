#pragma once
// The computer-history collector's lifecycle state and its start-up restore. Until the collector is
// built, no store is attached and collection is never enabled, so the restore has nothing to start
// and succeeds.

#include <cstdint>
#include <expected>
#include <string>

#include "base/mutex.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace computer_history {

struct HistoryLifecycle {
  struct Fields {
    bool collecting = false;
    std::uint64_t generation = 0;
  };
  base::Mutex<Fields> fields;
};
using Lifecycle = HistoryLifecycle;

runtime::Task<std::expected<void, std::string>> restore_collection(framework::AppHandle app,
                                                                   HistoryLifecycle& state);

}  // namespace computer_history
