#pragma once
// The coding plans: the fixed catalogue as the front end lists it, and the sign-in of a plan that
// connects through the local service. For that sign-in the local service makes the vendor's
// authorisation page, receives the vendor's answer and keeps the credential; the shell starts it,
// opens the page in the system browser, waits for the service to report the end, and has the engine
// reload so it picks the credential up.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "gateway/provider_sign_in.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_providers.hpp"
#include "runtime/runtime.hpp"

namespace lyceo::session {

// The only pages a plan sign-in may open: "https://", the vendor's authorisation host and "/".
inline constexpr std::string_view plan_authorize_prefix = "https://auth.openai.com/";
static_assert(plan_authorize_prefix.size() == 24);

// The connection data of the local service must be there within this.
inline constexpr std::chrono::milliseconds plan_connection_wait{5'000};
// Each request to the local service, from its start until its answer is read.
inline constexpr std::chrono::milliseconds plan_request_limit{360'000};
// The student's time in the vendor's pages: the callback request must be answered within this,
// before the request limit would end it.
inline constexpr std::chrono::milliseconds plan_callback_wait{330'000};

// The time limits of a plan sign-in; the application may manage other ones (tests do).
struct PlanSignInSettings {
  std::chrono::milliseconds connection_wait = plan_connection_wait;
  std::chrono::milliseconds request_limit = plan_request_limit;
  std::chrono::milliseconds callback_wait = plan_callback_wait;
  lyceo_gateway::provider_sign_in::ReplySettings error_reply;
};

// The five plans of the catalogue, in its order, built anew for each call.
std::vector<LyceoPlanSpec> plan_catalogue();

// `lyceo_provider_sign_in` after its window gate: signs the saved plan `id` in through the local
// service. Null on success, else a LYCEO_ code.
runtime::Task<std::expected<void, std::string>> sign_in_to_plan(framework::AppHandle app, SessionGlobals& g,
                                                                std::string id);

}  // namespace lyceo::session
