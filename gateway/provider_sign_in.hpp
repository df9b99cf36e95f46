#pragma once
// Error kinds for a coding-plan sign-in that runs inside the local service. The sign-in command drives
// the service's provider sign-in endpoints itself; when a request fails, these turn the failure into
// the kind the front end is given: a request that got no reply by its cause, an error reply by the
// message the service put in its body.
//
// An error reply is read for at most 2 s and 16 KiB: the service is local but not trusted to end its
// body, and nothing here may hold the command longer than that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/error.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::provider_sign_in {

// The kinds produced here, besides LYCEO_NETWORK (11).
inline constexpr std::uint8_t kOAuthTimeout = 19;
inline constexpr std::uint8_t kOAuthFailed = 20;
inline constexpr std::uint8_t kSignInForbidden = 37;
inline constexpr std::uint8_t kProxyUnavailable = 38;

inline constexpr std::size_t kReplyBodyLimit = 16'384;
inline constexpr std::chrono::milliseconds kReplyReadTime{2'000};

struct ReplySettings {
  // From the start of the read to the end of the body.
  std::chrono::milliseconds read_time = kReplyReadTime;
};

// A request that got no reply: LYCEO_OAUTH_TIMEOUT when a time-out shows anywhere in the failure or its
// causes, else LYCEO_NETWORK.
std::uint8_t error_index(const net::Error& failure);

// An error reply of the local service (status outside 200–299), taken over and read here: the kind
// `classify_engine_error` gives its body, or LYCEO_OAUTH_FAILED when the body cannot be read whole
// within the limits.
runtime::Task<std::uint8_t> read_engine_reply(net::Response reply, ReplySettings settings = {});

// The kind named by the message of the service's error body
// {"name": "UnknownError", "data": {"message": "..."}}; LYCEO_OAUTH_FAILED for a body of any other form
// or a message it does not know.
std::uint8_t classify_engine_error(std::string_view body);

}  // namespace lyceo_gateway::provider_sign_in
