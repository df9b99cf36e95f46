#pragma once
// The model routes ("/v1/models", "/v1/messages", "/v1/chat/completions"): their own admission, the
// body read, the gateway key, the one upstream exchange and, when the gateway refuses the key, the
// rejection renewal under the proxy's renewal lock followed by at most one retry. A body above the
// resend size is relayed as it arrives and kept in an unnamed owner-only temporary file meanwhile, so
// the retry sends it from there; only when that file cannot be kept is the local service told to
// send the request again.

#include <cstdint>
#include <memory>

#include "gateway/proxy_replies.hpp"
#include "gateway/proxy_router.hpp"
#include "gateway/proxy_state.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

// A longer (or not visible ASCII) traceparent is dropped, not refused.
inline constexpr std::size_t kMaxTraceparent = 512;
// Retry-After for a request that lost a race with another change of the key state.
inline constexpr std::uint64_t kBusyRetrySeconds = 1;
// Retry-After after a failed renewal that named no wait of its own.
inline constexpr std::uint64_t kFailedRenewalRetrySeconds = 10;

runtime::Task<RouteOutcome> model_route(std::shared_ptr<ProxyState> state, Route row, Request request);

// What a request whose key the gateway refused does next.
struct RenewalDecision {
  enum Kind { retry, pass, expired, busy } kind = busy;
  SharedSecret key;               // retry: the key to send
  std::uint64_t retry_after = 0;  // busy: seconds for Retry-After
};
// Under the renewal lock: picks up a key someone else renewed, renews once itself, or answers at once.
runtime::Task<RenewalDecision> rejection_renewal(ProxyState& state, std::uint64_t admission_revision,
                                                 std::uint64_t refused_generation);

}  // namespace lyceo_gateway::proxy
