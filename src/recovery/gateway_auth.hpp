#pragma once
// The native gateway authorisation with the owned local service: the status query, which learns
// which gateway token the service holds and whether it asks for a new one, and the delivery of a
// token (or of an answer without one) to it. Both requests go to "/global/gateway-auth" on the owned
// loopback endpoint only, with the service's basic authentication and the native gateway secret.
//
// The query blocks its thread (two bounded requests and possibly a token refresh): run it on the
// blocking pool. The in-flight lock keeps a second query from running meanwhile; that one answers
// MODEL_CONNECTION_BUSY at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/gateway_token_refresh.hpp"
#include "base/time.hpp"
#include "framework/app.hpp"
#include "recovery/gateway_recovery.hpp"
#include "recovery/model_connection.hpp"

namespace gateway_recovery {

inline constexpr std::string_view gateway_auth_path = "/global/gateway-auth";
inline constexpr std::string_view gateway_secret_header = "x-brevaro-native-gateway";
inline constexpr std::chrono::milliseconds gateway_request_timeout{2000};
inline constexpr std::size_t max_gateway_status = 4096;
inline constexpr std::size_t max_delivery_reply = 1024;

inline constexpr std::string_view client_unavailable_text = "Gateway recovery client unavailable";
inline constexpr std::string_view status_unavailable_text = "Local gateway status unavailable";
inline constexpr std::string_view oversized_status_text = "Oversized local gateway status";
inline constexpr std::string_view invalid_status_text = "Invalid local gateway status";
inline constexpr std::string_view stale_request_text = "Stale gateway recovery request";
inline constexpr std::string_view cannot_serialize_text = "Cannot serialize gateway delivery";
inline constexpr std::string_view delivery_unavailable_text = "Local gateway delivery unavailable";

inline constexpr std::string_view phase_updated = "updated";
inline constexpr std::string_view phase_unchanged = "unchanged";

// Registered by tests: where the token refresh asks (otherwise the production account service) and
// a shorter limit for each request to the service.
struct GatewayAuthSettings {
  std::optional<device_authority::RefreshOptions> refresh;
  std::chrono::milliseconds request_timeout = gateway_request_timeout;
};

// The status query for ticket `ticket`: "updated", "unchanged" or an error text. Forced, it always
// offers a freshly refreshed token (or fails); not forced, it offers the stored token unless the
// service asked for a new one. The deadline is read on the default time source.
std::expected<std::string, std::string> query_gateway_status(const framework::AppHandle& app,
                                                             const Ticket& ticket, bool force,
                                                             base::SteadyTime deadline);

}  // namespace gateway_recovery
