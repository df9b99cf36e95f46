// The client's own connections: each one's socket and TLS, the pool they wait in, how one is opened.

#include "net/own_pool.hpp"
#include "net/cloexec_socket.hpp"
#include "net/closed_at_shutdown.hpp"
#include "net/own_exchange.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include "base/text.hpp"

namespace net::detail {

namespace {

// Idle connections of one pool kept for reuse, and how long one may wait idle (curl's own bound).
constexpr std::size_t kOwnIdleConnections = kIdleConnections;
constexpr std::chrono::seconds kOwnMaxIdle{118};
// Parts of a write up to this size in all leave as one TLS record.
constexpr std::size_t kJoinWrite = 16 * 1024;

// The socket under TLS on a kept connection, as OpenSSL reads and writes it: the library's own socket
// type writes with write(2), which raises SIGPIPE when the peer has gone; this one sends with
// MSG_NOSIGNAL, so a closed connection is an error to handle, never a signal that ends the process.
int own_bio_fd(BIO* b) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
}
int own_bio_read(BIO* b, char* out, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::recv(own_bio_fd(b), out, static_cast<std::size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(b);
  return static_cast<int>(r);
}
int own_bio_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t r = ::send(own_bio_fd(b), data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(b);
  return static_cast<int>(r);
}
long own_bio_ctrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}
BIO_METHOD* own_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kept connection socket");
    if (m != nullptr) {
      BIO_meth_set_read(m, own_bio_read);
      BIO_meth_set_write(m, own_bio_write);
      BIO_meth_set_ctrl(m, own_bio_ctrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

OwnConn::~OwnConn() {
  if (ssl)
    SSL_free(ssl);
}

void OwnConn::close() {
  boost::system::error_code ec;
  plain.shutdown(tcp::socket::shutdown_both, ec);
  plain.close(ec);
}

boost::system::error_code OwnConn::tls_error(SSL* ssl, int result, int saved_errno) {
  const int err = SSL_get_error(ssl, result);
  if (err == SSL_ERROR_ZERO_RETURN)
    return asio::error::eof;
  if (err == SSL_ERROR_SYSCALL) {
    const unsigned long queued = ERR_get_error();
    if (queued != 0)
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
    if (saved_errno != 0)
      return {saved_errno, boost::system::system_category()};
    return asio::ssl::error::stream_truncated;
  }
  if (err == SSL_ERROR_SSL) {
    const unsigned long queued = ERR_get_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return asio::ssl::error::stream_truncated;
#endif
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  }
  return {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
}

// Runs one TLS call until it gets somewhere, waiting on the socket while the library asks for it.
// A socket closed meanwhile (a deadline, an abort) ends it without touching the descriptor again.
template <class Call>
runtime::Task<int> OwnConn::tls_call(Call call, boost::system::error_code& ec) {
  for (;;) {
    if (!plain.is_open()) {
      ec = asio::error::operation_aborted;
      co_return -1;
    }
    ERR_clear_error();
    errno = 0;
    const int r = call();
    if (r > 0) {
      ec = {};
      co_return r;
    }
    const int saved_errno = errno;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      auto [e] = co_await plain.async_wait(
          err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, own_tok);
      if (e) {
        ec = e;
        co_return -1;
      }
      continue;
    }
    ec = tls_error(ssl, r, saved_errno);
    co_return -1;
  }
}

bool OwnConn::start_tls(asio::ssl::context& ctx, const std::string& host) {
  ssl = SSL_new(ctx.native_handle());
  if (ssl == nullptr)
    return false;
  boost::system::error_code ec;
  plain.native_non_blocking(true, ec);
  BIO* bio = own_bio_method() ? BIO_new(own_bio_method()) : nullptr;
  if (ec || bio == nullptr)
    return false;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(plain.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl, 1);
  (void)asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  return true;
}

runtime::Task<void> OwnConn::handshake(boost::system::error_code& ec) {
  co_await tls_call([this] { return SSL_do_handshake(ssl); }, ec);
}

runtime::Task<std::size_t> OwnConn::read_some(asio::mutable_buffer b, boost::system::error_code& ec) {
  if (ssl) {
    const int n = co_await tls_call(
        [&] { return SSL_read(ssl, b.data(), static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX))); },
        ec);
    co_return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  auto [e, n] = co_await plain.async_read_some(b, own_tok);
  ec = e;
  co_return n;
}

// With `gather`, what the first reads brought stays in `inbuf` when a later one meets the end of the
// stream or fails: the caller takes those bytes before it judges `ec`.
runtime::Task<void> OwnConn::read_onto(boost::system::error_code& ec, bool gather) {
  constexpr std::size_t kRead = 17 * 1024;  // a whole TLS record
  constexpr std::size_t kGather = 64 * 1024;
  const std::size_t had = inbuf.size();
  if (gather && inbuf.capacity() < had + kGather + kRead)
    inbuf.reserve(had + kGather + kRead);
  do {
    const std::size_t at = inbuf.size();
    // Room for one read; what it does not fill is cut off again below, unread.
    inbuf.resize_and_overwrite(at + kRead, [](char*, std::size_t n) { return n; });
    std::size_t n = co_await read_some(asio::buffer(inbuf.data() + at, kRead), ec);
    inbuf.resize(at + n);
  } while (gather && !ec && inbuf.size() - had < kGather && record_under_way());
}

bool OwnConn::record_under_way() {
  return ssl && SSL_has_pending(ssl) == 1;
}

bool OwnConn::peer_gone() {
  if (!inbuf.empty() || record_under_way())
    return true;
  char c;
  ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

runtime::Task<bool> OwnConn::write(const std::vector<asio::const_buffer>& b, boost::system::error_code& ec) {
  if (!ssl) {
    auto [e, n] = co_await asio::async_write(plain, b, own_tok);
    ec = e;
    co_return !e;
  }
  // Small parts leave as one record (one system call); larger ones each as they are.
  std::size_t total = 0;
  for (const auto& part : b)
    total += part.size();
  if (b.size() > 1 && total <= kJoinWrite) {
    std::string joined;
    joined.reserve(total);
    for (const auto& part : b)
      joined.append(static_cast<const char*>(part.data()), part.size());
    co_return co_await write_tls(joined.data(), joined.size(), ec);
  }
  for (const auto& part : b)
    if (!co_await write_tls(static_cast<const char*>(part.data()), part.size(), ec))
      co_return false;
  co_return true;
}

runtime::Task<bool> OwnConn::write_tls(const char* data, std::size_t n, boost::system::error_code& ec) {
  while (n > 0) {
    const int w = co_await tls_call(
        [&] { return SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, INT_MAX))); }, ec);
    if (w <= 0)
      co_return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  ec = {};
  co_return true;
}

std::shared_ptr<OwnConn> OwnPool::take(const std::string& origin) {
  std::lock_guard lock(m);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    auto& c = *it;
    if (c->origin != origin)
      continue;
    auto got = c;
    idle.erase(std::next(it).base());
    got->idle = false;
    if (now - got->idle_since > kOwnMaxIdle) {
      got->close();
      return nullptr;
    }
    return got;
  }
  return nullptr;
}

void OwnPool::put(std::shared_ptr<OwnConn> c) {
  std::lock_guard lock(m);
  if (closed) {
    c->close();
    return;
  }
  c->idle = true;
  c->idle_since = std::chrono::steady_clock::now();
  idle.push_back(std::move(c));
  if (idle.size() > kOwnIdleConnections) {
    auto oldest = idle.front();
    idle.erase(idle.begin());
    oldest->idle = false;
    oldest->close();
  }
}

void OwnPool::close_all() {
  std::lock_guard lock(m);
  closed = true;
  closed_flag.store(true, std::memory_order_release);
  for (auto& c : idle) {
    c->idle = false;
    c->close();
  }
  idle.clear();
  ex = asio::any_io_executor();  // as the curl loop's: the pool may outlive its context
}

namespace {

// Closes the pools of an io_context when it shuts down, while their sockets can still be closed.
using OwnPoolRegistry = ClosedAtShutdown<OwnPool, &OwnPool::close_all>;

std::shared_ptr<OwnPool> own_pool_locked(ClientState& cs, asio::execution_context* ctx,
                                         const asio::any_io_executor& ex) {
  std::lock_guard lock(cs.own_m);
  for (auto& [key, p] : cs.own_pools)
    if (key == ctx)
      return p;
  auto p = std::make_shared<OwnPool>(ex);
  asio::use_service<OwnPoolRegistry>(*ctx).add(p);
  cs.own_pools.emplace_back(ctx, p);
  return p;
}

}  // namespace

std::shared_ptr<OwnPool> own_pool_for(ClientState& cs, const asio::any_io_executor& ex) {
  auto* ctx = &asio::query(ex, asio::execution::context);
  // The pool this thread used last: a thread runs one event loop, and a client used from several
  // loops would otherwise have them all meet on the client's lock for every request.
  struct Last {
    std::uint64_t client = 0;
    asio::execution_context* ctx = nullptr;
    std::weak_ptr<OwnPool> pool;
  };
  thread_local Last last;
  if (last.client == cs.id && last.ctx == ctx)
    if (auto p = last.pool.lock(); p && !p->closed_flag.load(std::memory_order_acquire))
      return p;
  auto p = own_pool_locked(cs, ctx, ex);
  last = Last{cs.id, ctx, p};
  return p;
}

namespace {

// The system's trust for the own connections. The certificate folder with its hashed names is read
// one certificate at a time as a chain needs it; the bundle file would be parsed whole (some 140
// certificates, tens of milliseconds of work and a megabyte kept) by the first connection of every
// start. The bundle is used where no hashed folder exists, or where the environment names a file or
// folder of its own.
void use_system_trust(asio::ssl::context& ctx) {
  const char* dir = X509_get_default_cert_dir();
  bool hashed = false;
  if (std::getenv(X509_get_default_cert_file_env()) == nullptr &&
      std::getenv(X509_get_default_cert_dir_env()) == nullptr && dir != nullptr) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == 10 && name[8] == '.' && name[9] == '0') {
        hashed = true;
        break;
      }
    }
  }
  if (hashed && SSL_CTX_load_verify_dir(ctx.native_handle(), dir) == 1)
    return;
  ERR_clear_error();
  ctx.set_default_verify_paths();
}

// The TLS settings of the own connections: the same trust as curl is given.
std::expected<std::shared_ptr<asio::ssl::context>, Error> own_tls_for(ClientState& cs) {
  std::lock_guard lock(cs.own_m);
  if (cs.own_tls)
    return cs.own_tls;
  const ClientOptions& o = cs.options;
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    // The base store, then an extra CA beside it (what curl is given as one joined text).
    if (!o.ca_file.empty())
      ctx->load_verify_file(o.ca_file);
    else if (!o.ca_pem.empty())
      ctx->add_certificate_authority(asio::buffer(o.ca_pem));
    else
      use_system_trust(*ctx);
    if (!cs.extra_ca_pem.empty())
      ctx->add_certificate_authority(asio::buffer(cs.extra_ca_pem));
    cs.own_tls = ctx;
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text(e.what())}));
  }
}

// Where a request to host:port connects: the connection overrides first ("host:port:to-host:to-port",
// an empty part matching any or keeping the original), then the name overrides ("host:port:address").
struct OwnTarget {
  std::string host;  // without brackets
  uint16_t port = 0;
  std::vector<asio::ip::address> addresses;  // from a name override; empty: resolve `host`
};

std::optional<std::pair<std::string_view, std::string_view>> split_host_port_prefix(std::string_view& s) {
  // "host:port:" with the host possibly in brackets; `s` keeps what follows.
  std::string_view host;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    host = s.substr(1, close - 1);
    s.remove_prefix(close + 2);
  } else {
    auto colon = s.find(':');
    if (colon == std::string_view::npos)
      return std::nullopt;
    host = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos)
    return std::pair{host, s.substr(0, 0)};
  auto port = s.substr(0, colon);
  s.remove_prefix(colon + 1);
  return std::pair{host, port};
}

OwnTarget own_target(const ClientOptions& o, std::string host, uint16_t port) {
  OwnTarget t{std::move(host), port, {}};
  for (const auto& entry : o.connect_to) {
    std::string_view rest = entry;
    auto hp = split_host_port_prefix(rest);
    if (!hp)
      continue;
    auto [h, p] = *hp;
    if (!h.empty() && !base::ascii_iequals(h, t.host))
      continue;
    if (!p.empty() && parse_port(p) != t.port)
      continue;
    std::string_view to_host = rest, to_port;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      to_host = rest.substr(0, colon);
      to_port = rest.substr(colon + 1);
    }
    if (to_host.starts_with('[') && to_host.ends_with(']'))
      to_host = to_host.substr(1, to_host.size() - 2);
    if (!to_host.empty())
      t.host = std::string(to_host);
    if (auto np = parse_port(to_port))
      t.port = *np;
    break;
  }
  for (const auto& entry : o.resolve) {
    std::string_view rest = entry;
    if (rest.starts_with('-'))
      continue;
    if (rest.starts_with('+'))
      rest.remove_prefix(1);
    auto hp = split_host_port_prefix(rest);
    if (!hp)
      continue;
    auto [h, p] = *hp;
    if (!base::ascii_iequals(h, t.host) || parse_port(p) != t.port)
      continue;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view a = rest.substr(0, comma);
      if (a.starts_with('[') && a.ends_with(']'))
        a = a.substr(1, a.size() - 2);
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(std::string(a), ec);
      if (!ec)
        t.addresses.push_back(addr);
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
    if (!t.addresses.empty())
      break;
  }
  return t;
}

}  // namespace

std::shared_ptr<OwnConn> own_take_live(OwnPool& pool, const std::string& origin) {
  while (auto c = pool.take(origin)) {
    if (!c->peer_gone())
      return c;
    c->close();
  }
  return nullptr;
}

namespace {

// The deadline over one step of opening a connection (the look-up, the TCP connect, the TLS
// handshake). A timer that has expired cannot be cancelled: its handler may still run after the step
// ended and the coroutine moved on (to the next address, or to the exchange on the connection it
// made). So the handler holds only shared state, and does nothing once the step is over; its action
// holds what it acts on itself (the resolver, or the connection weakly).
class OwnStepDeadline {
 public:
  template <class OnExpiry>
  OwnStepDeadline(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at,
                  OnExpiry on_expiry)
      : timer_(ex, at) {
    timer_.async_wait([st = st_, act = std::move(on_expiry)](boost::system::error_code ec) mutable {
      if (ec || st->over)
        return;
      st->fired = true;
      act();
    });
  }
  ~OwnStepDeadline() { end(); }
  OwnStepDeadline(const OwnStepDeadline&) = delete;
  OwnStepDeadline& operator=(const OwnStepDeadline&) = delete;

  // Ends the step (on the executor the handler runs on); true when the deadline passed first and
  // its action ran.
  bool end() {
    st_->over = true;
    timer_.cancel();
    return st_->fired;
  }

 private:
  struct State {
    bool over = false;
    bool fired = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

}  // namespace

runtime::Task<std::expected<std::shared_ptr<OwnConn>, Error>> own_connect(
    ClientState& cs, const OwnRequest& r, const std::shared_ptr<OwnControl>& ctl) {
  using R = std::expected<std::shared_ptr<OwnConn>, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::string host = r.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  OwnTarget target = own_target(cs.options, host, r.port);
  std::shared_ptr<asio::ssl::context> tls;
  if (r.https) {
    auto got = own_tls_for(cs);
    if (!got)
      co_return R(std::unexpect, got.error());
    tls = *got;
  }
  const auto connect_deadline =
      std::chrono::steady_clock::now() + cs.options.connect_timeout.value_or(kDefaultConnectTimeout);
  const auto until = r.deadline ? std::min(*r.deadline, connect_deadline) : connect_deadline;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& a : target.addresses)
    endpoints.emplace_back(a, target.port);
  if (endpoints.empty()) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(target.host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, target.port);
    } else {
      auto resolver = std::make_shared<tcp::resolver>(ex);
      OwnStepDeadline step(ex, until, [resolver] { resolver->cancel(); });
      auto [re, results] =
          co_await resolver->async_resolve(target.host, std::to_string(target.port), own_tok);
      if (step.end())
        co_return R(std::unexpect, own_timeout(false));
      if (re || results.empty())
        co_return R(std::unexpect,
                    Error(ErrorKind::connect, kOwnSendMsg,
                          {ErrorCause{"dns error", false, true}, ErrorCause::text(re.message())}));
      for (const auto& e : results)
        endpoints.push_back(e.endpoint());
    }
  }
  auto conn = std::make_shared<OwnConn>(ex);
  ctl->conn = conn;
  boost::system::error_code last;
  bool connected = false, late = false;
  for (const auto& ep : endpoints) {
    if (std::chrono::steady_clock::now() >= until || ctl->head_late) {
      late = true;
      break;
    }
    boost::system::error_code ec;
    conn->plain.close(ec);
    // Sockets must not leak into child processes.
    ec = net::detail::open_cloexec(conn->plain, ep.protocol());
    if (ec) {
      last = ec;
      continue;
    }
    OwnStepDeadline step(ex, until, [weak = std::weak_ptr<OwnConn>(conn)] {
      if (auto c = weak.lock()) {
        boost::system::error_code ignored;
        c->plain.close(ignored);
      }
    });
    auto [ce] = co_await conn->plain.async_connect(ep, own_tok);
    const bool fired = step.end();
    // The reply head's deadline also ends the connecting: the next address is not tried after it.
    if (fired || ctl->head_late) {
      late = true;
      break;
    }
    if (!ce) {
      connected = true;
      break;
    }
    last = ce;
  }
  if (!connected) {
    if (late || ctl->timed_out)
      co_return R(std::unexpect, own_timeout(false));
    std::vector<ErrorCause> c{ErrorCause{std::string(kMsgTcpConnect), false, true}};
    if (last.category() == boost::system::system_category() && last.value() != 0)
      c.push_back(ErrorCause::io(last.value()));
    else
      c.push_back(ErrorCause::text(last ? last.message() : "no address"));
    co_return R(std::unexpect, Error(ErrorKind::connect, kOwnSendMsg, std::move(c)));
  }
  boost::system::error_code ignored;
  conn->plain.set_option(tcp::no_delay(true), ignored);
  conn->origin = r.origin;
  if (tls) {
    if (!conn->start_tls(*tls, host)) {
      conn->close();
      co_return R(std::unexpect, Error(ErrorKind::connect, kOwnSendMsg,
                                       {ErrorCause{std::string(kMsgConnection), false, true},
                                        ErrorCause::text("cannot start TLS on the connection")}));
    }
    SSL* ssl = conn->ssl;
    OwnStepDeadline step(ex, until, [weak = std::weak_ptr<OwnConn>(conn)] {
      if (auto c = weak.lock())
        c->close();
    });
    boost::system::error_code he;
    co_await conn->handshake(he);
    if (step.end() || ctl->timed_out)
      co_return R(std::unexpect, own_timeout(false));
    if (he) {
      std::string detail = he.message();
      if (long v = SSL_get_verify_result(ssl); v != X509_V_OK)
        detail = std::string("SSL certificate problem: ") + X509_verify_cert_error_string(v);
      conn->close();
      co_return R(std::unexpect,
                  Error(ErrorKind::connect, kOwnSendMsg,
                        {ErrorCause{std::string(kMsgConnection), false, true}, ErrorCause::text(detail)}));
    }
  }
  co_return conn;
}

}  // namespace net::detail
