#pragma once
// The test of a student's own API endpoint: one or two small requests made from the desktop straight
// to the provider (never through the loopback proxy or the local service) to see that the endpoint
// answers and takes the key. The outcome is one of a few error kinds the front end shows.
//
// GET <base>/models decides, unless it answers 404: an endpoint without a model list is then asked
// for one token of the first model (POST <base>/messages or <base>/chat/completions). Bodies are
// never read, redirects never followed, nothing is retried or kept between tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "gateway/catalog.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::providers {

// Error kinds of a test, besides LYCEO_INVALID_INPUT (0) and LYCEO_INTERNAL (41).
inline constexpr std::uint8_t kProviderKeyRejected = 29;
inline constexpr std::uint8_t kProviderUnreachable = 30;
inline constexpr std::uint8_t kProviderFailed = 31;

// The same on every platform: the desktop names itself as its Windows build does.
inline constexpr std::string_view kTestUserAgent = "Brevaro-Lyceo/0.0.0 (windows; x86_64)";

// A provider that cannot connect within 10 s or answer within 20 s counts as unreachable, so a test
// of two requests keeps the student waiting about 40 s at worst.
inline constexpr std::chrono::milliseconds kTestConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kTestRequestTimeout{20'000};

struct TestSettings {
  std::chrono::milliseconds connect_timeout = kTestConnectTimeout;
  // Each request as a whole, its connection included.
  std::chrono::milliseconds request_timeout = kTestRequestTimeout;
};

// The request with the provider's authorisation headers added: "x-api-key" (the bare key) and
// "anthropic-version" for Anthropic, "Authorization" ("Bearer " and the key) for OpenAI.
net::Request provider_request_headers(net::Request request, ProviderProtocol protocol,
                                      std::string_view authorization);

// Tests the endpoint at `base_url` (checked again here) with `key`; `model` is the provider's first
// model, used only when the endpoint has no model list. Fails with LYCEO_INVALID_INPUT (a refused base
// URL, or a key no header can carry), kProviderKeyRejected (401, 403), kProviderUnreachable (no reply),
// kProviderFailed (any other status) or LYCEO_INTERNAL (no HTTP client).
runtime::Task<std::expected<void, std::uint8_t>> test_provider(std::string base_url,
                                                               ProviderProtocol protocol, base::Secret key,
                                                               std::optional<std::string> model,
                                                               TestSettings settings = {});

}  // namespace lyceo_gateway::providers
