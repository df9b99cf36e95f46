#pragma once
// The model-connection guard in its service-only form: a step that talks to the owned local service
// on the signed-in student's behalf runs only while that service is still the one the caller captured
// (same lifecycle object), still owned by the caller's sign-in and still running. It looks at
// `ServerState` alone and runs the step while holding its lock.
//
// Callers run it inside the account gate, itself inside the shutdown gate.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/app.hpp"
#include "server/server_state.hpp"

namespace gateway_recovery {

inline constexpr std::string_view account_changed_code = "MODEL_CONNECTION_ACCOUNT_CHANGED";
inline constexpr std::string_view service_changed_code = "MODEL_CONNECTION_SERVICE_CHANGED";
inline constexpr std::string_view unavailable_code = "MODEL_CONNECTION_UNAVAILABLE";
inline constexpr std::string_view timed_out_code = "MODEL_CONNECTION_TIMED_OUT";
inline constexpr std::string_view paused_code = "MODEL_CONNECTION_PAUSED";

// The service the caller captured: the owner binding of its spawn and its lifecycle object.
struct ServiceRequest {
  std::string owner_binding;
  server::Lifecycle lifecycle;
};

// Runs `op` (answering std::expected<T, std::string>) under the ServerState lock when the captured
// service is still current; a step that finds the session signed out ("LYCEO_SIGNED_OUT") means the
// account changed under the caller.
template <class F>
auto with_model_connection(const framework::AppHandle& app, const ServiceRequest& request, F&& op)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto* state = app.try_state<server::ServerState>();
  if (state == nullptr)
    return R(std::unexpect, std::string(unavailable_code));
  auto owned = state->owned->lock();
  if (!owned)
    return R(std::unexpect, std::string(unavailable_code));
  const auto& record = **owned;
  if (!record || !request.lifecycle || !server::same_child(*record, request.lifecycle))
    return R(std::unexpect, std::string(service_changed_code));
  if (!server::require_owned_service(*record, request.owner_binding))
    return R(std::unexpect, std::string(service_changed_code));
  R result = op();
  if (!result && result.error() == "LYCEO_SIGNED_OUT")
    return R(std::unexpect, std::string(account_changed_code));
  return result;
}

}  // namespace gateway_recovery
