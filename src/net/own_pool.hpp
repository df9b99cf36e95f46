#pragma once
// The client's own connections (see own_connections.hpp) and the pool they wait in between requests:
// each connection's socket and the TLS over it, and how a new one is opened. Internal to this folder.
//
// A request on a kept connection is one write and, for a short reply, one read, after one look at
// the socket without waiting: a kept connection on which the server sent anything or which it closed
// while it was idle is not used again (what it sent would be read as the next reply). TLS records are
// read in one piece.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "net/client_state.hpp"
#include "net/error.hpp"
#include "runtime/runtime.hpp"

namespace net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto own_tok = asio::as_tuple(asio::use_awaitable);

struct OwnControl;
struct OwnRequest;

// TLS on a kept connection is OpenSSL reading and writing the socket itself (non-blocking, the event
// loop waited on only when it has nothing to give): no memory pair between the two, so a record is
// read straight into the library's buffer and decrypted into ours, and what the library reads ahead
// (a whole burst of records at once) costs no second system call.
struct OwnConn {
  explicit OwnConn(const asio::any_io_executor& ex) : plain(ex) {}
  ~OwnConn();
  OwnConn(const OwnConn&) = delete;
  OwnConn& operator=(const OwnConn&) = delete;
  tcp::socket& socket() { return plain; }
  bool tls() const noexcept { return ssl != nullptr; }
  void close();

  // Puts TLS over the connected socket, for `host` (a name, checked against the certificate and sent
  // as the server name, or an address literal, checked as such).
  bool start_tls(asio::ssl::context& ctx, const std::string& host);
  runtime::Task<void> handshake(boost::system::error_code& ec);

  runtime::Task<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec);
  // Reads what arrives onto the end of `inbuf`, straight into its free space (room for a gathered
  // piece is made at once, so it is never moved while it grows).
  // With `gather`, the records of a TLS stream that is arriving at this moment join it, up to 64 KiB:
  // a fast body then goes on in a few large pieces instead of one per record.
  runtime::Task<void> read_onto(boost::system::error_code& ec, bool gather = false);
  // Part of the next TLS record came with the last read: the peer is sending more at this moment
  // (a stream of small events ends each read on a record's end, and is never held back for more).
  bool record_under_way();
  // A kept connection the peer has closed, or sent something on while idle (bytes left in the TLS
  // layer included): a look at the socket without waiting, before the connection is used again.
  bool peer_gone();
  runtime::Task<bool> write(const std::vector<asio::const_buffer>& b, boost::system::error_code& ec);

  tcp::socket plain;   // the socket
  SSL* ssl = nullptr;  // TLS over it, if any
  std::string origin;  // the pool key: scheme, host and port asked for
  std::string inbuf;   // bytes read and not yet taken
  // Under the pool's mutex.
  bool idle = false;
  std::chrono::steady_clock::time_point idle_since;
  // The reply head's deadline of the exchange under way (max: none) and that exchange's control,
  // watched by one timer kept with the connection (`own_watch_head`), armed for `head_watch_at`.
  std::chrono::steady_clock::time_point head_deadline = std::chrono::steady_clock::time_point::max();
  std::weak_ptr<OwnControl> head_ctl;
  std::optional<asio::steady_timer> head_watch;
  std::chrono::steady_clock::time_point head_watch_at = std::chrono::steady_clock::time_point::max();

 private:
  // What a failed TLS call means, as the connection's callers test for it: a clean close, a cut
  // stream, a system error, or the TLS library's own error.
  static boost::system::error_code tls_error(SSL* ssl, int result, int saved_errno);
  // Runs one TLS call until it gets somewhere, waiting on the socket while the library asks for it.
  template <class Call>
  runtime::Task<int> tls_call(Call call, boost::system::error_code& ec);
  runtime::Task<bool> write_tls(const char* data, std::size_t n, boost::system::error_code& ec);
};

// The kept connections of one client on one event loop.
struct OwnPool : std::enable_shared_from_this<OwnPool> {
  explicit OwnPool(asio::any_io_executor ex) : ex(std::move(ex)) {}

  // The most recently used idle connection to `origin`, if any.
  std::shared_ptr<OwnConn> take(const std::string& origin);
  // Keeps a connection whose last reply ended cleanly. Nothing watches it while it waits (a wait
  // would cost system calls per request): it is looked at once when it is taken again.
  void put(std::shared_ptr<OwnConn> c);
  // Closes the idle connections (the client or the event loop is going away).
  void close_all();

  asio::any_io_executor ex;
  std::mutex m;
  bool closed = false;
  std::atomic<bool> closed_flag{false};        // `closed`, for a look without the lock
  std::vector<std::shared_ptr<OwnConn>> idle;  // least recently used first
};

// The client's pool on the event loop of `ex` (made on first use).
std::shared_ptr<OwnPool> own_pool_for(ClientState& cs, const asio::any_io_executor& ex);

// A kept connection to `origin` fit to carry the next request: the server has neither sent anything on
// it since its last reply nor closed it. Bytes that came while it was idle (a reply nobody asked for,
// a 408 before a close) would be taken for the next request's reply, and every later reply on it
// would be one behind: such a connection is closed, and the next kept one looked at.
std::shared_ptr<OwnConn> own_take_live(OwnPool& pool, const std::string& origin);

// Opens a new connection to the request's origin: resolve (or the name override), TCP, TLS.
runtime::Task<std::expected<std::shared_ptr<OwnConn>, Error>> own_connect(
    ClientState& cs, const OwnRequest& r, const std::shared_ptr<OwnControl>& ctl);

}  // namespace net::detail
