#pragma once
// The loopback HTTP/1.1 server (Boost.Beast underneath; none of it shows here).
//
// It listens on loopback addresses only. One coroutine per connection, at most `max_connections` at
// a time. When all are taken, a new client takes the place of the connection that has waited longest
// for a request head (a fresh connection or an idle keep-alive one), so silent sockets cannot keep
// real clients out; passed over are a fresh connection within `fresh_grace` of its client's connect
// (its client is about to send) and one whose request has arrived but is not looked at yet; where
// asked (`evict_stalled_writes`), next the one whose reply the client has
// taken nothing of for longest, so clients that never read cannot either. Otherwise, while every
// connection is busy with a request, extra clients wait in the kernel backlog. A connection that
// does not deliver a complete request head within `head_timeout` (counted from the moment the
// server starts waiting, idle keep-alive included) is closed without a reply; so is one that opens
// with the HTTP/2 preface. A malformed head gets 400, an over-long request line 414 and an
// over-large head 431, then the connection closes and the handler is not called. The handler sees
// the parsed head and its raw bytes, reads the body itself with its own limit and deadline
// (`body_timeout` when it gives none), and answers with a whole body or a chunked stream.
// Every write is bounded by `write_timeout`; a client that does not take a reply in time is dropped.
// Replies that carry no body (1xx, 204, 304 and any reply to HEAD) leave as a head alone, whatever the
// handler writes: no body bytes, no final chunk, and no length or chunked framing (a reply to HEAD
// keeps the length a whole body would have had). After a 1xx the connection closes, since no final
// reply follows it.
// Reply bodies are written from the caller's buffer, never copied.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/http_client.hpp"  // Headers
#include "runtime/runtime.hpp"

namespace net {

struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

inline constexpr std::chrono::milliseconds kDefaultHeadTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultBodyTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultFreshGrace{500};

struct ServerOptions {
  std::string address = "127.0.0.1";  // a loopback address; any other is refused
  uint16_t port = 0;                  // 0: the system picks a free port
  std::size_t max_connections = 64;
  // When every place is taken: true, the connection that has waited longest for a request head gives
  // way to the newcomer; false, nothing more is accepted until a connection ends (newcomers wait in
  // the kernel's backlog).
  bool evict_waiting = true;
  // With `evict_waiting`, when no connection waits for a head: the connection whose reply write has
  // taken nothing for longest gives way, once that has lasted this long, so clients that send
  // requests and never read cannot keep the places until their write time-out. Unset: a write that
  // makes no progress keeps its place until `write_timeout`.
  std::optional<std::chrono::milliseconds> evict_stalled_writes;
  // With `evict_waiting`: how long a connection that has sent nothing yet keeps its place, counted
  // from when its client connected (time spent in the kernel's backlog counts), since a client sends
  // its request right after it connects. So a queue of silent sockets holds each place for no longer
  // than this in all, however long the queue.
  std::chrono::milliseconds fresh_grace = kDefaultFreshGrace;
  // From the start of the wait for a request head to its last byte.
  std::chrono::milliseconds head_timeout = kDefaultHeadTimeout;
  // Keep-alive wait for the first byte of the next request; unset: the head time-out alone.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Each write: a whole reply, or one piece of a stream. A client that does not take it in time is
  // dropped, so clients that never read cannot hold every connection.
  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;
  // A body read whose handler gives no deadline of its own: the whole read, or the wait for a piece.
  std::chrono::milliseconds body_timeout = kDefaultBodyTimeout;
  std::size_t max_request_line = 8 * 1024;  // longer: 414
  std::size_t max_head_bytes = 64 * 1024;   // longer: 431
  bool keep_alive = true;                   // false: one request per connection
  std::optional<TlsIdentity> tls;
  // Where connections run: each accepted one gets a strand of the next of these in turn (none: of
  // the listener's executor). With executors of event loops that have one thread each, all the work
  // of a connection stays on one thread, and the loops share the connections between them.
  std::vector<boost::asio::any_io_executor> connection_executors;
  // Each of `connection_executors` runs on one thread of its own: a connection then runs on its
  // executor as it is. A strand there would order nothing and cost a hand-over (and a heap copy of
  // the executor) at every completion.
  bool one_thread_executors = false;
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent, not decoded
  int version = 11;    // 10 or 11
  Headers headers;     // names as sent; values with surrounding white space trimmed
  std::string raw;     // the head's bytes exactly as received, up to and including the blank line
  std::optional<uint64_t> content_length;
  bool chunked = false;
  std::string peer;  // "127.0.0.1:54321"
};

enum class BodyError {
  too_large,  // declared or actual length above the limit
  timeout,    // the deadline passed
  io,         // the connection failed or the framing was broken
};

namespace detail {
struct ExchangeImpl;
struct ServerState;

// How the server reads what a client sent, on their own for the tests and the fuzz target.
// Fills the other fields of `head` from `head.raw` (a whole head, up to and including the blank line);
// false for a malformed head, which the server answers with 400.
bool parse_request_head(RequestHead& head);
// The size of a chunk from its size line (without the CRLF; extensions after ";" ignored); none for
// a line that is not a hexadecimal size of at most 15 digits.
std::optional<uint64_t> parse_chunk_size(std::string_view line);
}  // namespace detail

// One request and its reply.
class Exchange {
 public:
  explicit Exchange(detail::ExchangeImpl& impl) : impl_(&impl) {}

  const RequestHead& head() const noexcept;
  // The head's header fields and its raw bytes, handed over rather than copied by a handler that
  // keeps them; `head()` shows them empty afterwards. The server reads neither once the handler runs.
  Headers take_headers() noexcept;
  std::string take_raw_head() noexcept;

  // The whole body. A declared length above `limit` is refused before anything is read; a chunked
  // body stops as soon as it passes the limit. `deadline` (else the server's body time-out) covers
  // the whole read.
  runtime::Task<std::expected<std::string, BodyError>> read_body(
      std::size_t limit, std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The body piece by piece (nullopt at its end); `idle` (else the server's body time-out) bounds the
  // wait for each piece.
  runtime::Task<std::expected<std::optional<std::string>, BodyError>> read_body_chunk(
      std::optional<std::chrono::milliseconds> idle = std::nullopt);

  // A complete reply: the given headers in order, then content-length and date. The body is sent
  // from `body` itself, which must stay valid until the reply is written. False when the connection
  // failed or the client did not take the reply within the write time-out (the connection closes).
  runtime::Task<bool> respond(int status, const Headers& headers, std::string_view body);
  // A chunked reply: headers, then transfer-encoding and date. With `flush` false the head (or a small
  // piece) is held back and leaves with the next write, so a caller that already has the next piece
  // at hand sends a short reply in one write; whatever is held back goes out at the latest when the
  // handler returns. A piece held back is copied.
  runtime::Task<bool> start_stream(int status, const Headers& headers, bool flush = true);
  runtime::Task<bool> write_chunk(std::string_view data, bool flush = true);
  // `write_chunk(data, false)` when the piece can be held back to join the next write (it is small
  // enough, and the stream is open): true then, without a coroutine step; false changes nothing.
  bool hold_chunk(std::string_view data);
  // The final empty chunk. A stream left unfinished is cut off (the connection closes without it),
  // so the client sees the truncation.
  runtime::Task<bool> finish_stream();
  // Bytes written as they are, in place of a formatted reply (for test fakes that need broken
  // framing); the connection closes afterwards.
  runtime::Task<bool> write_raw(std::string_view bytes);
  // Waits until the client closes the connection (or the server stops); bytes that arrive meanwhile
  // are kept for later. Lets a handler notice that its client gave up.
  runtime::Task<void> wait_peer_closed();
  // Closes the connection after this reply (adds "connection: close").
  void close_after() noexcept;
  bool responded() const noexcept;

 private:
  detail::ExchangeImpl* impl_;
};

using Handler = std::function<runtime::Task<void>(Exchange&)>;

class Server {
 public:
  Server() = default;
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Binds and starts accepting on `executor` (connections run on strands of it). A non-loopback
  // address is refused: this server is reachable from this machine only.
  static std::expected<Server, std::string> start(boost::asio::any_io_executor executor,
                                                  ServerOptions options, Handler handler);

  uint16_t port() const noexcept;
  std::size_t active_connections() const noexcept;
  // Stops accepting and closes every connection. Idempotent.
  void stop();
  // Stops accepting (the listener closes) and lets the connections already running finish on their
  // own; the Server is left empty.
  void stop_accepting();

 private:
  std::shared_ptr<detail::ServerState> state_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace net
