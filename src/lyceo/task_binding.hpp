#pragma once
// The Lyceo session's part in the native task confirmation with the owned local service: binding the
// service to the signed-in student's revision, and answering a pending item for the student's task
// identity. Both require the signed-in credential.

#include <expected>
#include <string>
#include <string_view>

#include "local_service/native_task_client.hpp"
#include "recovery/task_confirmation.hpp"

namespace lyceo::session {

inline constexpr std::string_view binding_retired_text = "Local task binding retired";

// Answers `item`: with "account" set to the credential's account (its user id) when the item's
// fingerprint equals `fingerprint` byte for byte, otherwise with "error" set to "rejected". The
// reply's "updated", or a failure (LYCEO_UNAVAILABLE, LYCEO_SIGNED_OUT, the client's sentences).
std::expected<bool, std::string> credential_for_task_binding(const lib::LocalTaskClient& client,
                                                             const task_confirmation::Binding& binding,
                                                             const task_confirmation::TaskPending& item,
                                                             std::string_view fingerprint);

// Posts `binding` to the service; "updated": false is "Local task binding retired".
std::expected<void, std::string> credential_for_task_binding_retired(
    const lib::LocalTaskClient& client, const task_confirmation::Binding& binding);

}  // namespace lyceo::session
