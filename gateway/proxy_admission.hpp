#pragma once
// What the proxy reads from a local caller's head before any route runs: the proxy's own authority,
// an origin-form target, no browser, and the local credential compared with the bytes the caller
// sent. Plain functions of the head, so the fuzz target can drive them without a proxy.

#include <optional>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"  // Headers

namespace lyceo_gateway::proxy {

// The raw values of header `name` in a head: the bytes after the colon and its leading white space,
// up to the line's end, nothing trimmed at the end. Names compared without regard to ASCII case.
std::vector<std::string_view> raw_header_values(std::string_view raw_head, std::string_view name);

// Constant-time equality: only a length difference returns early.
bool same_bytes(std::string_view a, std::string_view b) noexcept;

// The local client authentication: exactly one of Authorization (`bearer`, "Bearer " + token) and
// x-api-key (`token`), given once, equal byte for byte, compared over its whole length.
bool local_credential_matches(std::string_view raw_head, std::string_view bearer, std::string_view token);

enum class Refusal {
  address,  // not exactly one Host naming `host`, or a target that is not in origin form
  browser,  // an Origin or sec-fetch-site header: a page, not the local service
};

// Why a request is refused before its route is looked up, or none when it is admitted.
std::optional<Refusal> admission_refusal(std::string_view raw_head, std::string_view target,
                                         const net::Headers& headers, std::string_view host);

}  // namespace lyceo_gateway::proxy
