#include "net/server.hpp"
#include "net/status.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "base/result.hpp"
#include "base/text.hpp"
#include "net/cloexec_socket.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Every reply carries one; within a second they are all the same text, kept per thread (and read in
// place by the replies, without a copy).
const std::string& cached_http_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  if (tt == cached_at)
    return cached;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cached_at = tt;
  cached = buf;
  return cached;
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
  return cached_http_date(t);
}

namespace detail {

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Wakes the accept loop when it waits for a place: a write that has just stalled may give way to
// the waiting client once it has stalled long enough.
void wake_blocked_accept(ServerState& st);

struct Slot;
// A connection's own read of a request head's bytes, one that does not wait, under the lock the
// accept loop looks at the connections under: the accept loop sees the bytes either in the socket or
// in the connection's hands (`in_hand`), never neither. Fails (operation_aborted) once the connection
// was given up for a newcomer.
std::size_t take_head_bytes(ServerState& st, Slot& slot, tcp::socket& sock, asio::mutable_buffer b,
                            boost::system::error_code& ec);
// The connection goes back to waiting for more of its head: what it holds no longer counts as a
// request in hand (a blocked accept loop is woken to look again).
void release_head_bytes(ServerState& st, Slot& slot);

namespace {

// How a connection's reply write is getting on, for the accept loop to find a client that takes
// nothing (written by the connection, read by the accept loop under the server's lock).
struct WriteProgress {
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  ServerState* server = nullptr;
  // When the write under way last moved (or began waiting); kNone while no write waits.
  std::atomic<Clock::rep> since{kNone};

  void waiting() {
    // In full order with the accept loop's mark and its look after it: either that look sees this
    // write, or this sees the loop blocked and wakes it.
    since.store(Clock::now().time_since_epoch().count());
    wake_blocked_accept(*server);
  }
  void moved() { since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void done() { since.store(kNone, std::memory_order_relaxed); }
};

// The byte stream under a connection, plain or TLS, with per-operation deadlines.
class Conn {
 public:
  // Where a write that has to wait tells how it gets on; none: nobody asks.
  void watch_writes(WriteProgress* progress) { progress_ = progress; }

  virtual ~Conn() = default;
  // 0 with `ec` set on failure; `beast::error::timeout` when the deadline passed.
  virtual runtime::Task<std::size_t> read_some(asio::mutable_buffer b,
                                               std::optional<Clock::time_point> deadline,
                                               boost::system::error_code& ec) = 0;
  // Writes the buffers in order, straight from where they are; false on failure or when `timeout`
  // passed first.
  virtual runtime::Task<bool> write_all(std::vector<asio::const_buffer> buffers, Clock::duration timeout) = 0;
  runtime::Task<bool> write(std::string_view data, Clock::duration timeout) {
    return write_all({asio::buffer(data.data(), data.size())}, timeout);
  }
  virtual void close() = 0;
  // Reads what arrives (at most `most` bytes) onto the end of `in`, through the connection's own
  // buffer: an array in the reading coroutine's frame would be an allocation of its size per call.
  runtime::Task<std::size_t> read_onto(std::string& in, std::size_t most,
                                       std::optional<Clock::time_point> deadline,
                                       boost::system::error_code& ec) {
    if (!scratch_)
      scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
    std::size_t n = co_await read_some(asio::buffer(scratch_.get(), std::min(most, kScratch)), deadline, ec);
    in.append(scratch_.get(), n);
    co_return n;
  }
  // `read_onto` for the bytes of a request head, which the connection takes from the socket itself
  // under a claim on its slot (a plain connection), so that at no moment are they out of the socket
  // and not yet in its hands, where the accept loop would see a silent connection.
  virtual runtime::Task<std::size_t> read_head_onto(std::string& in, std::size_t most,
                                                    std::optional<Clock::time_point> deadline,
                                                    boost::system::error_code& ec, ServerState&, Slot&) {
    return read_onto(in, most, deadline, ec);
  }

 protected:
  static constexpr std::size_t kScratch = 16 * 1024;
  char* scratch() {
    if (!scratch_)
      scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
    return scratch_.get();
  }
  WriteProgress* progress_ = nullptr;

 private:
  std::unique_ptr<char[]> scratch_;
};

// Drops the first `n` bytes of `buffers`.
void consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto first = buffers.begin();
  while (first != buffers.end() && n >= first->size()) {
    n -= first->size();
    ++first;
  }
  if (first != buffers.end())
    *first += n;
  buffers.erase(buffers.begin(), first);
}

// The deadlines of one connection's reads and writes, on one timer. An operation only notes its
// deadline; the timer moves only when that deadline comes before the moment it is set for, and when
// it fires it looks at the deadlines then in force, setting itself again for a later one. So the
// reads and writes of a request cost no timer operations of their own, where a timer per operation
// cost a system call or two each.
//
// For reads an expiry cancels the pending operation without closing the socket, so a handler can
// still answer (408) after a body read ran out of time. (Beast's own stream time-outs close.) A late
// write ends the connection anyway, and a composed write may sit between two of its operations when
// the deadline passes, where a cancel would miss it: writes close the socket.
class Watchdog {
 public:
  enum Slot { reading = 0, writing = 1 };

  explicit Watchdog(tcp::socket& socket) : st_(std::make_shared<State>(socket)) {}
  ~Watchdog() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void begin(Slot slot, std::optional<Clock::time_point> at) {
    st_->ops[slot] = Op{at, false};
    if (at && *at < st_->armed)
      arm(st_, *at);
  }
  // After the operation: true when its deadline was what ended it.
  bool end(Slot slot) {
    Op& op = st_->ops[slot];
    op.due.reset();
    return std::exchange(op.fired, false);
  }

 private:
  struct Op {
    std::optional<Clock::time_point> due;
    bool fired = false;
  };
  struct State {
    explicit State(tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
    asio::steady_timer timer;
    Clock::time_point armed = Clock::time_point::max();
    Op ops[2];
    tcp::socket* socket;  // none once the connection is gone
  };

  static void arm(const std::shared_ptr<State>& st, Clock::time_point at) {
    st->armed = at;
    st->timer.expires_at(at);
    st->timer.async_wait([weak = std::weak_ptr<State>(st), at](boost::system::error_code ec) {
      auto st = weak.lock();
      // A wait that was moved (or one that had fired before it was) is not the one in force.
      if (ec || !st || !st->socket || st->armed != at)
        return;
      st->armed = Clock::time_point::max();
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      bool cancel = false, close = false;
      for (int i = 0; i < 2; ++i) {
        Op& op = st->ops[i];
        if (!op.due)
          continue;
        if (*op.due <= now) {
          op.due.reset();
          op.fired = true;
          (i == writing ? close : cancel) = true;
        } else if (!next || *op.due < *next) {
          next = op.due;
        }
      }
      boost::system::error_code ignored;
      if (close) {
        st->socket->shutdown(tcp::socket::shutdown_both, ignored);
        st->socket->close(ignored);
      } else if (cancel) {
        st->socket->cancel(ignored);
      }
      if (next)
        arm(st, *next);
    });
  }

  std::shared_ptr<State> st_;
};

template <class Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream s) : s_(std::move(s)), watchdog_(beast::get_lowest_layer(s_).socket()) {}
  Stream& stream() { return s_; }

  runtime::Task<std::size_t> read_some(asio::mutable_buffer b, std::optional<Clock::time_point> deadline,
                                       boost::system::error_code& ec) override {
    watchdog_.begin(Watchdog::reading, deadline);
    auto [e, n] = co_await s_.async_read_some(b, tok);
    bool timed_out = watchdog_.end(Watchdog::reading);
    ec = timed_out ? boost::system::error_code(beast::error::timeout) : e;
    co_return n;
  }

  runtime::Task<std::size_t> read_head_onto(std::string& in, std::size_t most,
                                            std::optional<Clock::time_point> deadline,
                                            boost::system::error_code& ec, ServerState& st,
                                            Slot& slot) override {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_return co_await read_onto(in, most, deadline, ec);
    } else {
      // An asynchronous read takes the bytes in the event loop and hands them over later; waiting
      // for the socket to be readable and then reading here leaves them in the socket, where the
      // accept loop sees them, until this coroutine has them.
      auto& sock = s_.socket();
      if (!sock.non_blocking()) {
        sock.non_blocking(true, ec);
        if (ec)
          co_return 0;
      }
      for (;;) {
        const std::size_t n =
            take_head_bytes(st, slot, sock, asio::buffer(scratch(), std::min(most, kScratch)), ec);
        if (n > 0) {
          in.append(scratch(), n);
          ec = {};
          co_return n;  // in hand until the head is looked at
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again)
          co_return 0;  // given up, the client closed (eof) or the connection failed
        release_head_bytes(st, slot);
        watchdog_.begin(Watchdog::reading, deadline);
        auto [we] = co_await sock.async_wait(tcp::socket::wait_read, tok);
        if (watchdog_.end(Watchdog::reading)) {
          ec = beast::error::timeout;
          co_return 0;
        }
        if (we) {
          ec = we;
          co_return 0;
        }
      }
    }
  }

  runtime::Task<bool> write_all(std::vector<asio::const_buffer> buffers, Clock::duration timeout) override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // A reply mostly fits in the socket's send buffer: one attempt at once, without a wait and a
      // turn of the event loop for its completion; only what is left goes through the loop.
      auto& sock = s_.socket();
      boost::system::error_code ec;
      if (!sock.non_blocking())
        sock.non_blocking(true, ec);
      const std::size_t n = ec ? 0 : sock.write_some(buffers, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
        co_return false;
      consume(buffers, n);
      if (buffers.empty())
        co_return true;
    }
    watchdog_.begin(Watchdog::writing, Clock::now() + timeout);
    boost::system::error_code e;
    if (!progress_) {
      std::tie(e, std::ignore) = co_await asio::async_write(s_, buffers, tok);
    } else {
      // Piece by piece, so that the accept loop sees how long the client has taken nothing.
      progress_->waiting();
      for (;;) {
        auto [we, n] = co_await s_.async_write_some(buffers, tok);
        e = we;
        consume(buffers, n);
        if (e || buffers.empty())
          break;
        progress_->moved();
      }
      progress_->done();
    }
    bool timed_out = watchdog_.end(Watchdog::writing);
    co_return !e && !timed_out;
  }

  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(s_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s_).close();
  }

 private:
  Stream s_;
  Watchdog watchdog_;  // after the stream: it lets go of the socket first
};

std::string_view reason(int status) {
  return reason_phrase(status);
}

}  // namespace

// One accepted connection's place, as the accept loop sees it.
struct Slot {
  std::function<void()> close;  // posts a close to the connection's strand; none before it has begun
  bool waiting = true;          // waiting for a request head (a fresh or an idle keep-alive connection)
  // Since when: a fresh connection from its accept, not from when its loop first gets to it, so the
  // order of accepts decides among fresh connections whatever their loops are doing.
  Clock::time_point since = Clock::now();
  bool fresh = true;  // no request of it has been read yet
  // While fresh, it does not give way before this: its client's connect (or, where the system does
  // not tell that, its accept) plus the grace.
  Clock::time_point grace_ends = Clock::time_point::max();
  bool in_hand = false;  // its loop holds bytes of a head it has taken and not yet looked at
  bool evicted = false;  // closed to make room; its place is already given to another
  WriteProgress write;   // with `evict_stalled_writes`: how its reply write gets on
  int fd = -1;           // its socket (from the accept), to see whether a request is in it unread
};

// How long ago the client of an accepted connection connected: the system's time since the
// connection last sent data, which for one that has sent none counts from its handshake (whatever
// the client has sent meanwhile). None where the system does not tell.
std::optional<Clock::duration> connected_for(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_last_data_sent) + sizeof info.tcpi_last_data_sent)
    return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_sent);
}

// Bytes have arrived on the socket that its connection has not read yet: a connection waiting for a
// head with a request in hand (its loop has not got to it) is no silent one.
bool unread_bytes(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(asio::any_io_executor ex, ServerOptions o, Handler h)
      : executor(ex),
        accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand),
        permit_timer(accept_strand),
        options(std::move(o)),
        handler(std::move(h)) {}

  asio::any_io_executor executor;
  asio::any_io_executor accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer permit_timer;  // accept strand
  ServerOptions options;
  Handler handler;
  std::optional<asio::ssl::context> tls;
  uint16_t port = 0;

  std::size_t active = 0;    // accept strand
  std::size_t accepted = 0;  // accept strand: how many connections, to share them among the executors
  Clock::time_point last_grace_ends;  // accept strand: the grace of the connection accepted last

  // Accept strand: the executor of the next connection.
  asio::any_io_executor next_connection_executor() {
    const auto& pool = options.connection_executors;
    if (pool.empty())
      return executor;
    return pool[accepted++ % pool.size()];
  }
  // Accept strand: where the next connection runs.
  asio::any_io_executor connection_executor() {
    auto ex = next_connection_executor();
    if (options.one_thread_executors && !options.connection_executors.empty())
      return ex;
    return asio::make_strand(ex);
  }
  std::atomic<std::size_t> active_count{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_stopped{false};  // the listener closed; connections carry on

  // The accept loop is waiting for a place (accept strand writes it; connections read it).
  std::atomic<bool> accept_blocked{false};

  // Guards `slots` and the fields of every Slot; never held across a wait (only a read that does not
  // wait, of a head's bytes, and the looks at sockets of the search happen under it).
  std::mutex conns_m;
  std::unordered_map<Slot*, std::shared_ptr<Slot>> slots;

  // Accept strand, at the accept: a connection counts among those that may give way from then on,
  // before its loop has run any of it.
  void register_slot(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(conns_m);
    slots.emplace(slot.get(), slot);
  }
  // The connection, begun on its loop, says how to close it; false when it was already given up for
  // a newcomer or the server is stopping (it then ends). Under the lock `stop` gathers the closes
  // in, so a stop either finds this close or is seen here.
  bool set_close(Slot& slot, std::function<void()> close) {
    std::lock_guard lock(conns_m);
    if (slot.evicted || stopping)
      return false;
    slot.close = std::move(close);
    return true;
  }
  void unregister(Slot& slot) {
    std::lock_guard lock(conns_m);
    slots.erase(&slot);
  }
  // The connection starts waiting for a request head; false when it was already given up for a
  // newcomer (it then ends).
  bool mark_waiting(Slot& slot) {
    {
      std::lock_guard lock(conns_m);
      if (slot.evicted)
        return false;
      if (!slot.waiting)  // a kept connection after its reply; a fresh one waits from its accept
        slot.since = Clock::now();
      slot.waiting = true;
      slot.in_hand = false;
    }
    wake_blocked_accept(*this);  // it can now give way to a client that waits in the backlog
    return true;
  }
  bool mark_busy(Slot& slot) {
    std::lock_guard lock(conns_m);
    if (slot.evicted)
      return false;
    slot.waiting = false;
    slot.fresh = false;
    slot.in_hand = false;
    return true;
  }
  // Accept strand: closes the connection that has waited longest for a request head, else (with
  // `evict_stalled_writes`) the one whose reply write has not moved for longest, once that is long
  // enough. Passed over: a fresh connection within its grace, and one whose request has come but is
  // not looked at yet (in its socket, or taken by its loop). False when none may go;
  // `retry_at` then says when a fresh connection's grace ends or a stalled write will have stalled
  // long enough.
  bool evict_one(std::optional<Clock::time_point>& retry_at) {
    std::function<void()> close;
    retry_at.reset();
    {
      std::lock_guard lock(conns_m);
      Slot* oldest = nullptr;
      Slot* stalled = nullptr;
      Clock::rep stalled_since = WriteProgress::kNone;
      const auto now = Clock::now();
      std::optional<Clock::time_point> grace_ends;
      for (auto& [raw, slot] : slots) {
        if (slot->evicted)
          continue;
        if (slot->waiting) {
          if (slot->fresh && now < slot->grace_ends) {
            grace_ends = std::min(grace_ends.value_or(Clock::time_point::max()), slot->grace_ends);
            continue;
          }
          if ((!oldest || slot->since < oldest->since) && !slot->in_hand && !unread_bytes(slot->fd))
            oldest = raw;
        } else if (const Clock::rep w = slot->write.since.load(); w < stalled_since) {
          stalled = raw;
          stalled_since = w;
        }
      }
      if (!oldest && stalled && options.evict_stalled_writes) {
        const Clock::time_point due =
            Clock::time_point(Clock::duration(stalled_since)) + *options.evict_stalled_writes;
        if (now >= due)
          oldest = stalled;
        else
          retry_at = due;
      }
      if (!oldest && grace_ends)
        retry_at = std::min(retry_at.value_or(Clock::time_point::max()), *grace_ends);
      if (!oldest)
        return false;
      oldest->evicted = true;
      close = oldest->close;
      // Off the list at once, not when its loop has got round to ending it: while a queue of silent
      // sockets goes, the search would otherwise pass over every one given way so far.
      slots.erase(oldest);
    }
    if (close)
      close();
    return true;
  }
};

void wake_blocked_accept(ServerState& st) {
  if (st.accept_blocked)
    asio::post(st.accept_strand, [self = st.shared_from_this()] { self->permit_timer.cancel(); });
}

std::size_t take_head_bytes(ServerState& st, Slot& slot, tcp::socket& sock, asio::mutable_buffer b,
                            boost::system::error_code& ec) {
  std::lock_guard lock(st.conns_m);
  if (slot.evicted) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  const std::size_t n = sock.read_some(b, ec);
  if (n > 0)
    slot.in_hand = true;
  return n;
}

void release_head_bytes(ServerState& st, Slot& slot) {
  bool held;
  {
    std::lock_guard lock(st.conns_m);
    held = std::exchange(slot.in_hand, false);
  }
  if (held)
    wake_blocked_accept(st);
}

struct ExchangeImpl {
  ServerState& st;
  Conn& conn;
  std::string& inbuf;  // bytes read past the head (body, pipelined requests)
  RequestHead head;
  bool responded = false;
  bool streaming = false;
  bool stream_finished = false;
  bool stream_bodiless = false;  // a stream whose reply carries no body: its pieces are dropped
  bool close_after = false;
  bool body_done = false;
  bool broken = false;
  bool refused_head = false;  // the handler's headers were refused: a 500 went out in their place
  // Reply bytes held back to go out with the next write (a stream's head and small pieces whose
  // successor is already at hand), so a short reply leaves in one write rather than three.
  std::string pending;
  // Chunked decoding state.
  uint64_t remaining = 0;  // bytes left in the current chunk (or of a content-length body)
  bool in_chunk = false;

  ExchangeImpl(ServerState& s, Conn& c, std::string& in) : st(s), conn(c), inbuf(in) {}

  // Takes what `inbuf` holds of the body's data still to come (`remaining` bytes at most).
  std::string take_buffered() {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining, inbuf.size()));
    std::string piece = inbuf.substr(0, n);
    inbuf.erase(0, n);
    remaining -= n;
    return piece;
  }

  // Makes sure `inbuf` holds at least `n` bytes.
  runtime::Task<std::optional<BodyError>> fill(std::size_t n, std::optional<Clock::time_point> deadline) {
    while (inbuf.size() < n) {
      boost::system::error_code ec;
      co_await conn.read_onto(inbuf, 16 * 1024, deadline, ec);
      if (ec) {
        broken = true;
        co_return ec == beast::error::timeout ? BodyError::timeout : BodyError::io;
      }
    }
    co_return std::nullopt;
  }

  runtime::Task<std::optional<BodyError>> fill_line(std::optional<Clock::time_point> deadline) {
    while (inbuf.find("\r\n") == std::string::npos) {
      if (inbuf.size() > 4096) {
        broken = true;
        co_return BodyError::io;
      }
      boost::system::error_code ec;
      co_await conn.read_onto(inbuf, 4096, deadline, ec);
      if (ec) {
        broken = true;
        co_return ec == beast::error::timeout ? BodyError::timeout : BodyError::io;
      }
    }
    co_return std::nullopt;
  }

  // The next piece of the body; nullopt at the end.
  runtime::Task<std::expected<std::optional<std::string>, BodyError>> next(
      std::optional<Clock::time_point> deadline) {
    using R = std::expected<std::optional<std::string>, BodyError>;
    if (broken)
      co_return R(std::unexpect, BodyError::io);
    if (body_done)
      co_return R(std::nullopt);
    if (!head.chunked) {
      if (remaining == 0) {
        body_done = true;
        co_return R(std::nullopt);
      }
      if (inbuf.empty())
        if (auto e = co_await fill(1, deadline))
          co_return R(std::unexpect, *e);
      std::string piece = take_buffered();
      if (remaining == 0)
        body_done = true;
      co_return R(std::move(piece));
    }
    for (;;) {
      if (in_chunk && remaining > 0) {
        if (inbuf.empty())
          if (auto e = co_await fill(1, deadline))
            co_return R(std::unexpect, *e);
        co_return R(take_buffered());
      }
      if (in_chunk) {
        // End of a chunk's data: its CRLF.
        if (auto e = co_await fill(2, deadline))
          co_return R(std::unexpect, *e);
        if (inbuf.compare(0, 2, "\r\n") != 0) {
          broken = true;
          co_return R(std::unexpect, BodyError::io);
        }
        inbuf.erase(0, 2);
        in_chunk = false;
      }
      if (auto e = co_await fill_line(deadline))
        co_return R(std::unexpect, *e);
      std::size_t eol = inbuf.find("\r\n");
      auto chunk_size = parse_chunk_size(std::string_view(inbuf.data(), eol));
      if (!chunk_size) {
        broken = true;
        co_return R(std::unexpect, BodyError::io);
      }
      const uint64_t size = *chunk_size;
      inbuf.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, up to the blank line.
        for (;;) {
          if (auto e = co_await fill_line(deadline))
            co_return R(std::unexpect, *e);
          std::size_t end = inbuf.find("\r\n");
          bool blank = (end == 0);
          inbuf.erase(0, end + 2);
          if (blank)
            break;
        }
        body_done = true;
        co_return R(std::nullopt);
      }
      in_chunk = true;
      remaining = size;
    }
  }

  // Interim replies, 204 and 304 never carry a body, nor does any reply to HEAD: whatever the handler
  // writes, none goes out, and neither does the final empty chunk a client would read as stray bytes.
  bool bodiless(int status) const {
    return (status >= 100 && status < 200) || status == 204 || status == 304 || head.method == "HEAD";
  }
  // Whether the head announces a body's framing at all. A reply to HEAD tells the length a GET would
  // have; the others must not (1xx and 204 may not carry one, and 304 has no length of its own).
  static bool framed(int status) {
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
  }

  // A line break or NUL in a handler's header would end the line early and let the rest be read as
  // further headers or a reply of its own; the clients refuse the same bytes in what they send. The
  // other control bytes (vertical tab, form feed, escape, DEL, ...) have no place in a header either
  // (a field holds visible characters, spaces and tabs), and some readers take them for white space or
  // a line's end: a value relayed from elsewhere goes out with none of them.
  static bool header_text_ok(const Headers& headers) {
    auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
    for (const auto& [n, v] : headers)
      for (std::string_view part : {std::string_view(n), std::string_view(v)})
        if (std::any_of(part.begin(), part.end(), control))
          return false;
    return true;
  }

  // `extra` more bytes are to follow the head in the same buffer (a short body), so that it is made
  // in one allocation. Headers that cannot be written as they are make the reply a bodiless 500 that
  // closes the connection instead (`refused_head` tells the caller), so none of their bytes go out.
  std::string head_block(int status, const Headers& headers, bool chunked, std::size_t length,
                         std::size_t extra = 0) {
    if (!header_text_ok(headers)) {
      refused_head = true;
      close_after = true;
      const Headers none;
      return head_block(500, none, false, 0);
    }
    const std::string_view why = reason(status);
    const std::string& date = cached_http_date(std::chrono::system_clock::now());
    // Status line, framing, connection and date lines, and the blank line.
    std::size_t size = 9 + 12 + 1 + why.size() + 2 + 38 + 19 + 6 + date.size() + 4 + extra;
    for (const auto& [n, v] : headers)
      size += n.size() + v.size() + 4;
    std::string out;
    out.reserve(size);
    char digits[24];
    out += "HTTP/1.1 ";
    out.append(digits,
               static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, status).ptr - digits));
    out += ' ';
    out += why;
    out += "\r\n";
    for (const auto& [n, v] : headers) {
      out += n;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!framed(status) || (chunked && head.method == "HEAD")) {
      // No framing: nothing follows the head.
    } else if (chunked) {
      out += "transfer-encoding: chunked\r\n";
    } else {
      out += "content-length: ";
      out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr -
                                                  digits));
      out += "\r\n";
    }
    if (close_after)
      out += "connection: close\r\n";
    out += "date: ";
    out += date;
    out += "\r\n\r\n";
    return out;
  }

  Clock::duration write_timeout() const { return st.options.write_timeout; }
  // A chunked reply that may still take pieces.
  bool stream_open() const { return streaming && !stream_finished && !broken; }
  // Writes what is held back, if anything.
  runtime::Task<bool> flush_pending() {
    if (pending.empty() || broken)
      co_return !broken;
    std::string out = std::move(pending);
    pending.clear();
    co_return wrote(co_await conn.write(out, write_timeout()));
  }
  // A failed or late write leaves the stream in an unknown state: the connection ends after it.
  bool wrote(bool ok) {
    if (!ok)
      broken = true;
    return ok;
  }
};

namespace {

runtime::Task<void> refuse(Conn& conn, int status, Clock::duration wt) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) +
      "\r\ncontent-length: 0\r\nconnection: close\r\ndate: " + http_date(std::chrono::system_clock::now()) +
      "\r\n\r\n";
  co_await conn.write(out, wt);
}

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n";

enum class HeadResult { ok, closed, refused };

// Reads one head into `head.raw`, leaving later bytes in `inbuf`.
runtime::Task<HeadResult> read_head(ServerState& st, Slot& slot, Conn& conn, std::string& inbuf,
                                    RequestHead& head) {
  const auto& o = st.options;
  auto start = Clock::now();
  auto head_deadline = start + o.head_timeout;
  auto first_deadline = o.idle_timeout ? std::min(head_deadline, start + *o.idle_timeout) : head_deadline;
  const Clock::duration wt = o.write_timeout;
  // The searches resume where the previous one stopped, less the bytes that may begin a terminator,
  // so a head that trickles in costs one pass over its bytes, not one per read.
  std::size_t scanned = 0;
  std::size_t line_end = std::string::npos;
  bool waited = false;
  for (;;) {
    // Browsers and curl may send a stray CRLF between requests.
    if (inbuf.starts_with("\r\n")) {
      while (inbuf.starts_with("\r\n"))
        inbuf.erase(0, 2);
      scanned = 0;
      line_end = std::string::npos;
    }
    if (line_end == std::string::npos)
      line_end = inbuf.find("\r\n", scanned >= 1 ? scanned - 1 : 0);
    std::size_t end = inbuf.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
    std::size_t line_len = line_end == std::string::npos ? inbuf.size() : line_end;
    if (inbuf.size() >= 3 && std::string_view(inbuf).substr(0, std::min(inbuf.size(), kH2Preface.size())) ==
                                 kH2Preface.substr(0, std::min(inbuf.size(), kH2Preface.size()))) {
      if (inbuf.size() >= kH2Preface.size())
        co_return HeadResult::closed;  // HTTP/2 is not served
    } else {
      if (line_len > o.max_request_line) {
        co_await refuse(conn, 414, wt);
        co_return HeadResult::refused;
      }
      if (end != std::string::npos) {
        if (end + 4 > o.max_head_bytes) {
          co_await refuse(conn, 431, wt);
          co_return HeadResult::refused;
        }
        head.raw = inbuf.substr(0, end + 4);
        inbuf.erase(0, end + 4);
        co_return HeadResult::ok;
      }
      if (inbuf.size() > o.max_head_bytes) {
        co_await refuse(conn, 431, wt);
        co_return HeadResult::refused;
      }
    }
    scanned = inbuf.size();
    boost::system::error_code ec;
    const auto until = inbuf.empty() ? first_deadline : head_deadline;
    // Waiting again after bytes that did not make a head: passed over while they were unread, the
    // connection may give way now.
    if (std::exchange(waited, true))
      wake_blocked_accept(st);
    co_await conn.read_head_onto(inbuf, 16 * 1024, until, ec, st, slot);
    if (ec)
      co_return HeadResult::closed;  // time-out, close or reset: no reply
  }
}

bool wants_close(const RequestHead& head) {
  auto c = head.headers.get("Connection");
  if (head.version == 10)
    return !(c && base::ascii_iequals(base::trim(*c), "keep-alive"));
  return c && base::ascii_iequals(base::trim(*c), "close");
}

runtime::Task<void> serve(std::shared_ptr<ServerState> st, Slot& slot, Conn& conn, std::string peer) {
  std::string inbuf;
  for (;;) {
    if (st->stopping || !st->mark_waiting(slot))
      co_return;
    ExchangeImpl ex(*st, conn, inbuf);
    ex.head.peer = peer;
    auto r = co_await read_head(*st, slot, conn, inbuf, ex.head);
    if (r != HeadResult::ok || !st->mark_busy(slot))
      co_return;
    if (!parse_request_head(ex.head)) {
      co_await refuse(conn, 400, ex.write_timeout());
      co_return;
    }
    ex.remaining = ex.head.chunked ? 0 : ex.head.content_length.value_or(0);
    if (!ex.head.chunked && ex.remaining == 0)
      ex.body_done = true;
    if (!st->options.keep_alive || wants_close(ex.head))
      ex.close_after = true;
    Exchange exchange(ex);
    co_await st->handler(exchange);
    // A handler that held bytes back and then stopped (a stream cut off) still sends what it wrote.
    co_await ex.flush_pending();
    if (!ex.responded) {
      ex.close_after = true;
      const Headers none;
      std::string out = ex.head_block(500, none, false, 0);
      co_await conn.write(out, ex.write_timeout());
      co_return;
    }
    if (ex.streaming && !ex.stream_finished)
      co_return;  // cut off: the client sees the truncation
    if (ex.close_after || ex.broken || !ex.body_done)
      co_return;
  }
}

template <class Stream>
runtime::Task<void> run_plain(std::shared_ptr<ServerState> st, std::shared_ptr<Slot> slot, tcp::socket sock) {
  std::string peer;
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec)
    peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  auto ex = sock.get_executor();
  auto conn = std::make_shared<StreamConn<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)));
  if (st->options.evict_waiting && st->options.evict_stalled_writes) {
    slot->write.server = st.get();
    conn->watch_writes(&slot->write);
  }
  std::weak_ptr<StreamConn<beast::tcp_stream>> weak = conn;
  const bool kept = st->set_close(*slot, [weak, ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock())
        c->close();
    });
  });
  if (kept)
    co_await serve(st, *slot, *conn, peer);
  st->unregister(*slot);
  conn->close();
}

runtime::Task<void> run_tls(std::shared_ptr<ServerState> st, std::shared_ptr<Slot> slot, tcp::socket sock) {
  using S = beast::ssl_stream<beast::tcp_stream>;
  std::string peer;
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec)
    peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  auto ex = sock.get_executor();
  auto conn = std::make_shared<StreamConn<S>>(S(beast::tcp_stream(std::move(sock)), *st->tls));
  if (st->options.evict_waiting && st->options.evict_stalled_writes) {
    slot->write.server = st.get();
    conn->watch_writes(&slot->write);
  }
  std::weak_ptr<StreamConn<S>> weak = conn;
  const bool kept = st->set_close(*slot, [weak, ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock())
        c->close();
    });
  });
  if (kept) {
    beast::get_lowest_layer(conn->stream()).expires_after(st->options.head_timeout);
    auto [hs] = co_await conn->stream().async_handshake(asio::ssl::stream_base::server, tok);
    beast::get_lowest_layer(conn->stream()).expires_never();  // later deadlines are our own
    if (!hs)
      co_await serve(st, *slot, *conn, peer);
  }
  st->unregister(*slot);
  conn->close();
}

runtime::Task<void> accept_loop(std::shared_ptr<ServerState> st) {
  for (;;) {
    if (st->stopping || st->accept_stopped)
      co_return;
    if (!st->options.evict_waiting) {
      // The place is taken before the accept: with all of them in use, newcomers stay in the backlog.
      while (st->active >= st->options.max_connections) {
        st->accept_blocked = true;
        st->permit_timer.expires_at(Clock::time_point::max());
        co_await st->permit_timer.async_wait(tok);
        st->accept_blocked = false;
        if (st->stopping || st->accept_stopped)
          co_return;
      }
    }
    // One newcomer is taken from the backlog and then waits here for a place: when all are taken,
    // a connection that only waits for a head gives way to it, else the first to end does.
    auto [ec, sock] = co_await net::detail::accept_cloexec(st->acceptor, st->connection_executor(), tok);
    if (ec) {
      if (st->stopping || st->accept_stopped || !st->acceptor.is_open())
        co_return;
      asio::steady_timer pause(st->accept_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(tok);
      continue;
    }
    while (st->active >= st->options.max_connections) {
      // Marked before the search: a connection that starts waiting for a head after the search
      // looked at it sees the mark and wakes this loop, so its place is not missed.
      st->accept_blocked = true;
      std::optional<Clock::time_point> retry_at;
      if (st->evict_one(retry_at)) {
        st->accept_blocked = false;
        --st->active;  // its place passes on at once
        break;
      }
      st->permit_timer.expires_at(retry_at.value_or(Clock::time_point::max()));
      co_await st->permit_timer.async_wait(tok);
      st->accept_blocked = false;
      if (st->stopping || st->accept_stopped)
        co_return;
    }
    ++st->active;
    sock.set_option(tcp::no_delay(true), ec);
    ++st->active_count;
    auto ex = sock.get_executor();
    auto slot = std::make_shared<Slot>();
    slot->fd = sock.native_handle();
    // Counted from the connect, so that a queue of silent sockets in the backlog has spent its grace
    // there and each gives way as soon as it is taken in. A TLS connection's first bytes are read by
    // the handshake, not under a claim, so its grace still runs from its accept.
    {
      std::optional<Clock::duration> age;
      if (!st->tls)
        age = connected_for(slot->fd);
      // The system tells the age in whole milliseconds: never before the grace of a connection
      // accepted earlier (which connected earlier), so the order of accepts still decides.
      slot->grace_ends = std::max(
          slot->since - age.value_or(Clock::duration::zero()) + st->options.fresh_grace, st->last_grace_ends);
      st->last_grace_ends = slot->grace_ends;
    }
    st->register_slot(slot);
    auto done = [st, slot](std::exception_ptr) {
      --st->active_count;
      asio::post(st->accept_strand, [st, slot] {
        // An evicted connection's place was handed on when it was evicted (on this strand). One that
        // ended by an exception is off the list only now.
        bool evicted;
        {
          std::lock_guard lock(st->conns_m);
          st->slots.erase(slot.get());
          evicted = slot->evicted;
        }
        if (!evicted)
          --st->active;
        st->permit_timer.cancel();
      });
    };
    if (st->tls)
      asio::co_spawn(ex, run_tls(st, slot, std::move(sock)), done);
    else
      asio::co_spawn(ex, run_plain<beast::tcp_stream>(st, slot, std::move(sock)), done);
  }
}

}  // namespace

}  // namespace detail

// --- Exchange -------------------------------------------------------------------------------------

const RequestHead& Exchange::head() const noexcept {
  return impl_->head;
}
Headers Exchange::take_headers() noexcept {
  return std::move(impl_->head.headers);
}
std::string Exchange::take_raw_head() noexcept {
  return std::move(impl_->head.raw);
}
void Exchange::close_after() noexcept {
  impl_->close_after = true;
}
bool Exchange::responded() const noexcept {
  return impl_->responded;
}

runtime::Task<std::expected<std::string, BodyError>> Exchange::read_body(
    std::size_t limit, std::optional<std::chrono::milliseconds> deadline) {
  auto& ex = *impl_;
  if (ex.head.content_length && *ex.head.content_length > limit) {
    ex.close_after = true;
    co_return std::unexpected(BodyError::too_large);
  }
  const Clock::time_point until = Clock::now() + deadline.value_or(ex.st.options.body_timeout);
  std::string out;
  for (;;) {
    auto piece = co_await ex.next(until);
    if (!piece) {
      ex.close_after = true;
      co_return std::unexpected(piece.error());
    }
    if (!*piece)
      break;
    if (out.size() + (*piece)->size() > limit) {
      ex.close_after = true;
      co_return std::unexpected(BodyError::too_large);
    }
    out += **piece;
  }
  co_return out;
}

runtime::Task<std::expected<std::optional<std::string>, BodyError>> Exchange::read_body_chunk(
    std::optional<std::chrono::milliseconds> idle) {
  const Clock::time_point until = Clock::now() + idle.value_or(impl_->st.options.body_timeout);
  auto r = co_await impl_->next(until);
  if (!r)
    impl_->close_after = true;
  co_return r;
}

runtime::Task<bool> Exchange::respond(int status, const Headers& headers, std::string_view body) {
  auto& ex = *impl_;
  if (ex.responded)
    co_return false;
  ex.responded = true;
  if (status < 200)
    ex.close_after = true;  // no final reply can follow an interim one
  const std::string head = ex.head_block(status, headers, false, body.size());
  if (ex.refused_head) {
    ex.wrote(co_await ex.conn.write(head, ex.write_timeout()));
    co_return false;
  }
  std::vector<asio::const_buffer> out{asio::buffer(head)};
  if (!ex.bodiless(status) && !body.empty())
    out.push_back(asio::buffer(body.data(), body.size()));  // the caller's bytes, not a copy
  co_return ex.wrote(co_await ex.conn.write_all(std::move(out), ex.write_timeout()));
}

runtime::Task<bool> Exchange::start_stream(int status, const Headers& headers, bool flush) {
  auto& ex = *impl_;
  if (ex.responded)
    co_return false;
  ex.responded = true;
  ex.streaming = true;
  ex.stream_bodiless = ex.bodiless(status);
  if (status < 200)
    ex.close_after = true;
  // Held back, the head is joined by the next piece (often the whole body) and the final chunk.
  ex.pending = ex.head_block(status, headers, true, 0, flush ? 0 : 1024);
  if (ex.refused_head) {
    // The stream takes no pieces after the refusal's reply.
    ex.stream_finished = true;
    ex.wrote(co_await ex.flush_pending());
    co_return false;
  }
  if (!flush)
    co_return true;
  co_return co_await ex.flush_pending();
}

namespace {
// Pieces may be held back to join the next write while all that is held stays within this size;
// larger ones go out at once, from the caller's buffer (holding one back is a copy, and a large
// write gains nothing from joining another).
constexpr std::size_t kCoalesceLimit = 16 * 1024;

// The framing around one chunk's data: the line with its size before it, a line end after it.
struct ChunkFrame {
  explicit ChunkFrame(std::size_t size)
      : head_size(static_cast<std::size_t>(std::snprintf(head, sizeof head, "%zx\r\n", size))) {}
  std::string_view before() const { return {head, head_size}; }
  static constexpr std::string_view after() { return "\r\n"; }

 private:
  char head[32];
  std::size_t head_size;
};
}  // namespace

runtime::Task<bool> Exchange::write_chunk(std::string_view data, bool flush) {
  // Held back when the caller lets it and it fits; else it leaves now, with what was held before it.
  if (!flush && hold_chunk(data))
    co_return true;
  auto& ex = *impl_;
  if (!ex.stream_open())
    co_return false;
  if (data.empty() || ex.stream_bodiless)  // an empty chunk would end the body
    co_return co_await ex.flush_pending();
  const ChunkFrame frame(data.size());
  std::string held = std::move(ex.pending);
  ex.pending.clear();
  std::vector<asio::const_buffer> out;
  if (!held.empty())
    out.push_back(asio::buffer(held));
  out.push_back(asio::buffer(frame.before()));
  out.push_back(asio::buffer(data.data(), data.size()));
  out.push_back(asio::buffer(ChunkFrame::after()));
  co_return ex.wrote(co_await ex.conn.write_all(std::move(out), ex.write_timeout()));
}

bool Exchange::hold_chunk(std::string_view data) {
  auto& ex = *impl_;
  if (!ex.stream_open())
    return false;
  if (data.empty() || ex.stream_bodiless)  // nothing to send: an empty chunk would end the body
    return true;
  if (ex.pending.size() + data.size() > kCoalesceLimit)
    return false;
  const ChunkFrame frame(data.size());
  ex.pending.append(frame.before());
  ex.pending.append(data);
  ex.pending.append(ChunkFrame::after());
  return true;
}

runtime::Task<void> Exchange::wait_peer_closed() {
  auto& ex = *impl_;
  ex.close_after = true;
  while (!ex.broken)
    co_await ex.fill(ex.inbuf.size() + 1, std::nullopt);
}

runtime::Task<bool> Exchange::write_raw(std::string_view bytes) {
  auto& ex = *impl_;
  if (ex.responded)
    co_return false;
  ex.responded = true;
  ex.close_after = true;
  if (bytes.empty())
    co_return true;
  co_return ex.wrote(co_await ex.conn.write(bytes, ex.write_timeout()));
}

runtime::Task<bool> Exchange::finish_stream() {
  auto& ex = *impl_;
  if (!ex.stream_open())
    co_return false;
  ex.stream_finished = true;
  if (!ex.stream_bodiless)
    ex.pending += "0\r\n\r\n";
  co_return co_await ex.flush_pending();
}

// --- Server ---------------------------------------------------------------------------------------

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Server::~Server() {
  stop();
}

std::expected<Server, std::string> Server::start(boost::asio::any_io_executor executor, ServerOptions options,
                                                 Handler handler) {
  auto st = std::make_shared<detail::ServerState>(executor, std::move(options), std::move(handler));
  if (st->options.tls) {
    try {
      st->tls.emplace(asio::ssl::context::tls_server);
      st->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
      const auto& id = *st->options.tls;
      st->tls->use_certificate_chain(asio::buffer(id.certificate_chain_pem));
      st->tls->use_private_key(asio::buffer(id.private_key_pem), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return base::fail(std::string("TLS identity: ") + e.what());
    }
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(st->options.address, ec);
  if (ec)
    return std::unexpected("invalid listen address " + st->options.address);
  // Every local user can reach a loopback port; nobody else may.
  if (!addr.is_loopback())
    return std::unexpected("refusing to listen on " + st->options.address + ": not a loopback address");
  tcp::endpoint ep(addr, st->options.port);
  ec = net::detail::open_cloexec(st->acceptor, ep.protocol(), true);
  if (!ec)
    st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    st->acceptor.bind(ep, ec);
  if (!ec)
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + st->options.address + ": " + ec.message());
  st->port = st->acceptor.local_endpoint(ec).port();
  if (ec)
    return std::unexpected("cannot read the listening port: " + ec.message());
  asio::co_spawn(st->accept_strand, detail::accept_loop(st), asio::detached);
  Server s;
  s.state_ = std::move(st);
  return s;
}

uint16_t Server::port() const noexcept {
  return state_ ? state_->port : 0;
}

std::size_t Server::active_connections() const noexcept {
  return state_ ? state_->active_count.load() : 0;
}

void Server::stop_accepting() {
  if (!state_)
    return;
  auto st = std::move(state_);
  if (st->accept_stopped.exchange(true))
    return;
  asio::post(st->accept_strand, [st] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    st->permit_timer.cancel();
  });
}

void Server::stop() {
  if (!state_)
    return;
  auto st = state_;
  if (st->stopping.exchange(true))
    return;
  asio::post(st->accept_strand, [st] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
    st->permit_timer.cancel();
  });
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(st->conns_m);
    for (auto& [raw, slot] : st->slots)
      if (slot->close)
        closers.push_back(slot->close);
  }
  for (auto& f : closers)
    f();
}

}  // namespace net
