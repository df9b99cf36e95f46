#pragma once
// Which task-confirmation watch answers for which owned local service.
//
// The account-side watch binds a service with the recovery's generation as its epoch, the Lyceo-side
// watch with epoch 1; both use the account binding key as the revision. Two of them working on one
// service would re-bind it in turn every pass and never answer anything. So a watch answers for a
// service only while it holds that service's claim: the first watch to ask gets it, every other watch
// of the same service skips its passes until the holder ends and lets go.
//
// The lock is a leaf: nothing else is taken while it is held.

#include <cstdint>
#include <map>
#include <memory>

#include "base/mutex.hpp"
#include "local_service/server_state.hpp"

namespace gateway_recovery {

struct TaskWatchClaims {
  // The service (its lifecycle object, kept alive by the holder) and the holder's number.
  base::Mutex<std::map<const void*, std::uint64_t>> claims;
  base::Mutex<std::uint64_t> next_holder;
};

// A watch's hold on one service. Empty when the claims are not registered (then nothing competes)
// or the lock is broken.
class TaskWatchClaim {
 public:
  TaskWatchClaim() = default;
  // The claims are shared: a watch's coroutine may end after the application dropped its states at
  // exit, and its claim lets go then.
  TaskWatchClaim(std::shared_ptr<TaskWatchClaims> claims, server::Lifecycle service);
  TaskWatchClaim(TaskWatchClaim&& other) noexcept;
  TaskWatchClaim& operator=(TaskWatchClaim&&) = delete;
  TaskWatchClaim(const TaskWatchClaim&) = delete;
  ~TaskWatchClaim();

  // True while this watch holds the service, taking it when it is free.
  bool acquire();

 private:
  std::shared_ptr<TaskWatchClaims> claims_;
  server::Lifecycle service_;
  std::uint64_t holder_ = 0;
};

}  // namespace gateway_recovery
