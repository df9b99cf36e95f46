#pragma once
// Which destinations of the local service may follow the system proxy, and which proxy URLs it may be
// told to use. Only the OpenAI endpoints of a coding plan qualify: everything else the local service
// reaches either goes through this gateway or connects directly.

#include <optional>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace lyceo_gateway::proxy {

// The hosts of the allow-list (lower case, no port).
inline constexpr std::string_view kChatgptServiceHost = "chatgpt.com";
inline constexpr std::string_view kOpenaiAuthHost = "auth.openai.com";
inline constexpr std::string_view kCodexBackendPrefix = "/backend-api/codex/";

// Longer URL texts are never accepted.
inline constexpr std::size_t kMaxDestinationBytes = 2048;

// May a request to `url` use the system proxy: https on the default port, no user name, password or
// fragment, and one of the allowed host and path pairs (the query is not looked at).
bool destination_allowed(const net::Url& url);

// Is `host` exempt under the NO_PROXY-style `list`. The rule is the system-proxy layer's own.
bool bypass_match(std::string_view list, std::string_view host);

// The normalised text of an http or https proxy URL that has a host and nothing else ("/" as its
// path, no query or fragment, no user name, port not 0); none for anything else.
std::optional<std::string> parse_destination(std::string_view text);

}  // namespace lyceo_gateway::proxy
