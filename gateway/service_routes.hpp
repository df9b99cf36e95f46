#pragma once
// The LaTeX and citation routes: the local service's JSON requests go on to the edition's services
// with the student's session token, which the local service never sees; JSON answers come back as
// they are, anything else as a plain upstream error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/proxy_replies.hpp"
#include "gateway/proxy_router.hpp"
#include "gateway/proxy_state.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

inline constexpr std::string_view kLatexUpstreamPath = "/api/lyceo/latex/compile";
inline constexpr std::string_view kCitationUpstreamPath = "/api/lyceo/citation/lookup";

runtime::Task<RouteOutcome> forward_service_request(std::shared_ptr<ProxyState> state, Request request,
                                                    std::string_view label, std::string_view upstream_path,
                                                    std::optional<std::string> origin,
                                                    std::uint64_t body_limit);

// The router's entry for the "/latex/compile" and "/citation/lookup" rows.
runtime::Task<RouteOutcome> service_route(std::shared_ptr<ProxyState> state, Route row, Request request);

}  // namespace lyceo_gateway::proxy
