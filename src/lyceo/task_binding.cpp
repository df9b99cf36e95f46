// The session's delivery and re-bind steps of the native task confirmation.

#include "lyceo/task_binding.hpp"

#include "base/result.hpp"
#include "lyceo/session.hpp"

namespace lyceo::session {

std::expected<bool, std::string> credential_for_task_binding(const lib::LocalTaskClient& client,
                                                             const task_confirmation::Binding& binding,
                                                             const task_confirmation::TaskPending& item,
                                                             std::string_view fingerprint) {
  // The credential is copied under the session lock; the request runs after it is released so that no
  // session operation waits on the loopback time-out.
  auto held = credential();
  if (!held)
    return std::unexpected(std::move(held.error()));
  task_confirmation::TaskDelivery delivery{.startup = binding.startup,
                                           .epoch = binding.epoch,
                                           .revision = binding.revision,
                                           .id = item.id,
                                           .fingerprint = item.fingerprint,
                                           .operation = item.operation};
  if (item.fingerprint == fingerprint)
    delivery.account = held->user_id;
  else
    delivery.error = "rejected";
  return lib::local_task_deliver(client, delivery);
}

std::expected<void, std::string> credential_for_task_binding_retired(
    const lib::LocalTaskClient& client, const task_confirmation::Binding& binding) {
  if (auto held = credential(); !held)
    return std::unexpected(std::move(held.error()));
  auto updated = lib::local_task_bind(client, binding);
  if (!updated)
    return std::unexpected(std::move(updated.error()));
  if (!*updated)
    return base::fail(binding_retired_text);
  return {};
}

}  // namespace lyceo::session
