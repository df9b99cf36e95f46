#pragma once
// The loopback proxy's server side: the listener on 127.0.0.1 at a port the system picks, at most 64
// connections (when all are taken, the one that has waited longest for a request head is closed for
// the newcomer, a fresh one not within half a second of its connect and none whose request has come
// unread, else the one whose client has taken nothing of its reply for longest, at least a second;
// only when all 64 are busy otherwise does the 65th wait in the kernel's backlog until one ends or
// stalls), HTTP/1.1 with
// keep-alive for requests that carry the local credential (a request without it is answered with "connection:
// close" and its connection ends, so that clients without the credential hold no place for longer than one
// request), one request at a time per connection, and one "lyceo proxy request" log event per request,
// written before a streamed body. Malformed heads (400, 414, 431), the HTTP/2 preface and heads that take
// longer than 10 s never reach the router.

#include <expected>
#include <memory>
#include <string>

#include "gateway/credential.hpp"
#include "gateway/gateway_handle.hpp"
#include "gateway/proxy_replies.hpp"
#include "gateway/proxy_router.hpp"
#include "gateway/proxy_state.hpp"
#include "net/server.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

// The accept loop (the server's listener) and the key lifetime task of a started proxy.
struct RunningProxy {
  net::Server server;
  runtime::JoinHandle<void> key_task;
};
// Stops accepting (the listener closes) and aborts the key lifetime task, in that order. Connections
// already running are not touched.
void stop_running(RunningProxy& running);

// The event loops the proxies' connections run on, each connection with its upstream transfers on
// one of them: one thread each, so that the steps of a request (its local connection, its upstream
// transfer, its reply) follow each other on that thread instead of waking another for each
// hand-over, which costs more than the work itself; two of them, so that two clients are served at
// once. The listener runs on the first.
inline constexpr std::size_t kProxyLoops = 2;
runtime::Runtime& proxy_runtime(std::size_t loop);

// Starts a proxy: checks the origins, makes the local token, binds the listener, builds the record
// with the first credential installed (generation and revision 0), then starts the accept loop on
// `proxy_runtime` and the key lifetime task on `rt`. The error names the step that failed; nothing
// runs then.
std::expected<GatewayHandle, std::string> start(runtime::Runtime& rt, ProxyConfig config,
                                                DesktopCredential first);

// One request: the router's outcome, and the log event with the elapsed time up to the router's
// return. Never fails.
runtime::Task<RouteOutcome> serve_request(std::shared_ptr<ProxyState> state, Request request);

// "None", or "Some(502)": the upstream status as the request log writes it.
std::string upstream_text(std::optional<std::uint16_t> upstream);

}  // namespace lyceo_gateway::proxy
