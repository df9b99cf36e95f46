#pragma once
// The client's transfers through curl: a curl multi handle per client and event loop, driven by that
// loop's own sockets and timers. Internal to this folder; curl itself shows only in the .cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include "net/error.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace net::detail {

class Loop;
struct ClientState;
struct Transfer;

// Starts one hop of a request through curl on `loop`. `total`: what is left of the whole exchange's
// time-out, if it has one. A body read from its `source` while it is sent is fed to curl from
// `caller`, the sender's executor.
std::expected<std::shared_ptr<Transfer>, Error> start_curl(
    const ClientState& cs, const std::shared_ptr<Loop>& loop, const boost::asio::any_io_executor& caller,
    const Url& url, std::optional<std::chrono::milliseconds> total, const std::string& method,
    const std::shared_ptr<const std::string>& body, const Headers& headers,
    const std::shared_ptr<RequestBodySource>& source, std::optional<uint64_t> source_length);

// The client is gone: the loop ends once its last transfer has.
void retire_loop(const std::shared_ptr<Loop>& loop);

}  // namespace net::detail
