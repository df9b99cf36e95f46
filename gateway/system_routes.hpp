#pragma once
// The system-proxy route (which proxy the user's system settings want for one of the few destinations
// that follow them), the archive routes (blobs and named records of the edition's archive service)
// and the image route (the edition's image service, streamed back).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/proxy_replies.hpp"
#include "gateway/proxy_router.hpp"
#include "gateway/proxy_state.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::proxy {

inline constexpr std::size_t kSystemProxyBodyLimit = 4096;
inline constexpr std::chrono::milliseconds kSystemProxyBodyDeadline = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kResolveDeadline = std::chrono::seconds(8);
inline constexpr std::string_view kArchiveReplyType = "application/json; charset=utf-8";
// An archive reply up to this size is read whole before it is answered, so that a body that breaks
// off is answered 502 rather than passed on as complete. A larger one is relayed as it arrives, and a
// failure then leaves the reply visibly cut. Either way no connection holds more than this much of a
// reply in memory.
inline constexpr std::size_t kArchiveReplyBuffer = 1 << 20;
// The image service's own request headers, the only ones passed on to it: the model, the version of
// the image-model interface the local service speaks (the service's header name, kept byte for byte
// and written in two pieces), and the gateway protocol version.
inline constexpr std::string_view kImageHeaders[] = {"ai-model-id",
                                                     "ai-image-model-sp"
                                                     "ecification-version",
                                                     "ai-gateway-protocol-version"};

enum class ArchiveForm { none, blob, record };
// The form of an archive path (without a query): a blob of 64 lower-case hex digits, or a record
// name of 1 to 32 characters from a-z and "_".
ArchiveForm archive_form(std::string_view path);

// The deadlines of one system-proxy request (shortened by tests).
struct SystemProxyTimings {
  std::chrono::milliseconds body_deadline = kSystemProxyBodyDeadline;
  std::chrono::milliseconds resolve_deadline = kResolveDeadline;
};

runtime::Task<RouteOutcome> system_proxy_route(std::shared_ptr<ProxyState> state, Route row, Request request,
                                               SystemProxyTimings timings = {});
runtime::Task<RouteOutcome> archive_route(std::shared_ptr<ProxyState> state, Route row, Request request);
runtime::Task<RouteOutcome> image_route(std::shared_ptr<ProxyState> state, Route row, Request request);

}  // namespace lyceo_gateway::proxy
