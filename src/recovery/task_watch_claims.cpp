// The task-confirmation watches' claims on the owned services.

#include "recovery/task_watch_claims.hpp"

#include <utility>

namespace gateway_recovery {

TaskWatchClaim::TaskWatchClaim(std::shared_ptr<TaskWatchClaims> claims, server::Lifecycle service)
    : claims_(std::move(claims)), service_(std::move(service)) {
  if (claims_ == nullptr)
    return;
  if (auto next = claims_->next_holder.lock())
    holder_ = ++**next;
}

TaskWatchClaim::TaskWatchClaim(TaskWatchClaim&& other) noexcept
    : claims_(std::move(other.claims_)),
      service_(std::move(other.service_)),
      holder_(std::exchange(other.holder_, 0)) {}

TaskWatchClaim::~TaskWatchClaim() {
  if (claims_ == nullptr || holder_ == 0)
    return;
  if (auto held = claims_->claims.lock()) {
    auto it = (*held)->find(service_.get());
    if (it != (*held)->end() && it->second == holder_)
      (*held)->erase(it);
  }
}

bool TaskWatchClaim::acquire() {
  if (claims_ == nullptr)
    return true;
  if (holder_ == 0)
    return false;
  auto held = claims_->claims.lock();
  if (!held)
    return false;
  auto [it, inserted] = (*held)->try_emplace(service_.get(), holder_);
  return inserted || it->second == holder_;
}

}  // namespace gateway_recovery
