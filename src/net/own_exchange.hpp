#pragma once
// One HTTP/1.1 exchange over the client's own connections (see own_connections.hpp): the request
// written, the reply head read, and the body handed to the reader as it arrives. A request that finds
// a kept connection dead (closed just after the look that found it fit) is sent again once on a fresh
// connection, as long as nothing of a reply had arrived. Internal to this folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include "net/error.hpp"
#include "net/http_client.hpp"
#include "net/transfer.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace net::detail {

struct ClientState;
struct OwnConn;
struct OwnPool;

// An exchange's controls, shared with the timers and the reader's side that act on it.
struct OwnControl {
  explicit OwnControl(const boost::asio::any_io_executor& ex) : ex(ex), resume(ex, 1) {}
  boost::asio::any_io_executor ex;
  std::weak_ptr<OwnConn> conn;  // the connection in use, if any
  Transfer::Signal resume;
  std::atomic<bool> timed_out{false};
  // The caller's deadline on the reply head passed (an exchange run in the caller's coroutine).
  bool head_late = false;
};

struct OwnRequest {
  std::string origin;
  bool https = false;
  std::string host;  // as in the URL (IPv6 in brackets)
  uint16_t port = 0;
  std::string head;  // the whole request head
  std::shared_ptr<const std::string> body;
  // A body read from its source while it is sent (`source_length` bytes; unset: chunked), and
  // whether a piece of it was taken (the request cannot be sent again then).
  std::shared_ptr<RequestBodySource> source;
  std::optional<uint64_t> source_length;
  bool source_taken = false;
  bool head_only = false;  // HEAD: no reply body whatever the headers say
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

inline constexpr const char* kOwnSendMsg = "error sending request";
inline constexpr const char* kOwnBodyMsg = "error reading response body";

// The exchange's time-out passed, before the reply head (`head` false) or after it.
Error own_timeout(bool head);

// A transfer over the client's own connections, made and not yet started.
struct OwnStart {
  std::shared_ptr<Transfer> t;
  std::shared_ptr<OwnControl> ctl;
  std::shared_ptr<OwnPool> pool;
  OwnRequest r;
  boost::asio::any_io_executor serial;
  // The transfer's serial executor is the caller's own, and the body is held whole: the exchange can
  // run in the caller's coroutine up to the reply head.
  bool in_caller = false;
};

// Makes one hop of a request ready to go over the client's own connections from the caller's
// executor `ex`. `total`: what is left of the whole exchange's time-out, if it has one.
std::expected<OwnStart, Error> prepare_own(
    const std::shared_ptr<ClientState>& cs, const boost::asio::any_io_executor& ex, const Url& url,
    std::optional<std::chrono::milliseconds> total, const std::string& method,
    const std::shared_ptr<const std::string>& body, const Headers& headers,
    const std::shared_ptr<RequestBodySource>& source, std::optional<uint64_t> source_length);

// Starts a transfer over the client's own connections on the caller's event loop, as a coroutine of
// its own.
void start_own(const std::shared_ptr<ClientState>& cs, OwnStart s);

// Runs the exchange in the calling coroutine up to its reply head, and on through the body as far as
// it has arrived with the head (a short reply: all of it). Only a body that needs more reading goes
// on in a coroutine of its own. This saves the hand-over of the head from one coroutine to another
// through the event loop, which costs more than the rest of a short exchange. True when
// `head_deadline` passed before the head came (the connection is closed then).
runtime::Task<bool> own_send_in_caller(std::shared_ptr<ClientState> cs, OwnStart s,
                                       std::optional<std::chrono::steady_clock::time_point> head_deadline);

}  // namespace net::detail
