#pragma once
// One Lyceo-side pass of the native task confirmation: read what the owned local service wants
// confirmed, re-bind it to this desktop when its binding is not the expected one, otherwise answer
// every pending item for the signed-in student's task identity. Each re-bind and each delivery runs
// through the shutdown gate, the account gate and the model-connection guard on its own, so a quit
// can begin between two items and the remaining ones then wait for a later pass.
//
// Blocks its thread: run it on the blocking pool.

#include <cstddef>
#include <expected>
#include <string>

#include "framework/app.hpp"
#include "local_service/native_task_client.hpp"
#include "local_service/server_state.hpp"

namespace gateway_recovery_lyceo {

inline constexpr std::size_t max_task_batch = 64;
inline constexpr std::string_view oversized_batch_text = "Oversized local task batch";
inline constexpr std::string_view identity_unavailable_text = "Native task identity unavailable";

struct BatchContext {
  std::string revision;       // the caller's revision text: the account binding key it captured
  std::string task_identity;  // the Lyceo task identity text
  // The owned service the caller's watch was started for (its spawn owner and lifecycle object).
  std::string owner_binding;
  server::Lifecycle lifecycle;
};

// SHA-256 (hexadecimal) of the compact JSON array ["lyceo", identity].
std::expected<std::string, std::string> identity_fingerprint(std::string_view task_identity);

std::expected<void, std::string> confirm_task_batch(const framework::AppHandle& app,
                                                    const BatchContext& context,
                                                    const lib::LocalTaskClient& client);

}  // namespace gateway_recovery_lyceo
