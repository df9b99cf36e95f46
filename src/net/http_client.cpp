#include "net/http_client.hpp"
#include "net/curl_on_demand.hpp"
#include "net/own_connections.hpp"
#include "net/reply_head.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "base/text.hpp"

namespace net {

bool is_cross_origin_safe(std::string_view name) {
  // What describes the request or the content it carries, never who sends it.
  static constexpr std::string_view kSafe[] = {
      "Accept",           "Accept-Encoding", "Accept-Language", "Cache-Control",
      "Content-Language", "Content-Type",    "Pragma",          "User-Agent",
  };
  for (auto s : kSafe)
    if (base::ascii_iequals(s, name))
      return true;
  return false;
}

namespace detail {

struct Transfer;
struct OwnControl;
// The own-connection transfer's side of an abort and of a resume after a pause.
void own_abort(const std::shared_ptr<OwnControl>& c);
void own_resume(const std::shared_ptr<OwnControl>& c);

// Idle connections a loop keeps for reuse.
constexpr std::size_t kIdleConnections = 64;

// One client's transfers on one event loop: a curl multi handle driven by that loop's own sockets
// and timers (curl_multi_socket_action), so a request and its reply never wait for another thread.
// Everything here runs on `strand`, except `close` at the loop's shut-down, when no thread runs it.
// Each loop has its own connections, DNS entries (and so the resolve overrides) and TLS sessions.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(const boost::asio::any_io_executor& ex);
  ~Loop();

  // Strand only.
  void add(std::shared_ptr<Transfer> t);
  // Removes the transfer if it is still the one registered under `easy` (handles are reused).
  void remove(CURL* easy, const Transfer* expected);
  void resume(CURL* easy, Transfer* t);
  // A streamed body's next piece is at hand: curl may send again (receiving stays as it was).
  void resume_send(CURL* easy, Transfer* t);
  // The client is gone: the loop ends once its last transfer has.
  void retire();
  // Ends every transfer ("client shut down"), closes the connections and lets go of the loop's
  // sockets and timer. Idempotent.
  void close();

  // Posts `fn` to the strand unless the loop has closed; false then.
  template <class F>
  bool post(F fn) {
    std::lock_guard lock(post_m_);
    if (closed_)
      return false;
    boost::asio::post(*strand_, std::move(fn));
    return true;
  }
  bool closed() const {
    std::lock_guard lock(post_m_);
    return closed_;
  }

  // Curl's socket opening and closing for every connection of this loop (strand only).
  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* user, curl_socket_t fd);

 private:
  struct Watch {
    explicit Watch(const boost::asio::any_io_executor& ex) : d(ex) {}
    boost::asio::posix::stream_descriptor d;
    int what = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false, writing = false;
    bool gone = false;
  };
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  void arm(const std::shared_ptr<Watch>& w);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void drop_watch(curl_socket_t fd);
  void act(curl_socket_t fd, int flags);
  void finish_done();
  void close_if_retired();

  boost::asio::any_io_executor ex_;
  mutable std::mutex post_m_;  // guards `closed_` against posts from other threads
  bool closed_ = false;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::optional<boost::asio::steady_timer> timer_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The sockets curl opened through `on_open` and has not closed yet. Their watches stay registered
  // with the event loop while a connection waits idle between transfers, so reusing it costs no
  // registration (two system calls each time); any other descriptor curl hands over (a resolver's,
  // closed behind our back) is let go as soon as curl stops watching it.
  std::unordered_set<curl_socket_t> owned_;
  // Curl's time-out: when it is due, and when the timer is set to fire (never later than it is due).
  // The timer moves only for an earlier time; on firing early it sets itself again.
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::max();
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  bool retired_ = false;
  std::shared_ptr<Loop> self_;  // kept while retired with transfers left
  bool acting_ = false;         // inside curl: a zero time-out is taken after it returns
  bool kick_ = false;
};

// Closes every loop of an io_context when that context shuts down, before its sockets, timers and
// strands go.
struct LoopRegistry : boost::asio::execution_context::service {
  inline static boost::asio::execution_context::id id;
  explicit LoopRegistry(boost::asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<Loop>& l) {
    std::lock_guard lock(m);
    std::erase_if(loops, [](const std::weak_ptr<Loop>& w) { return w.expired(); });
    loops.push_back(l);
  }
  void shutdown() override {
    std::vector<std::shared_ptr<Loop>> live;
    {
      std::lock_guard lock(m);
      for (auto& w : loops)
        if (auto l = w.lock())
          live.push_back(std::move(l));
      loops.clear();
    }
    for (auto& l : live)
      l->close();
  }
  std::mutex m;
  std::vector<std::weak_ptr<Loop>> loops;
};

// A trust store's certificates, parsed once for the whole process. Curl parses a CA text handed to it
// as a blob again for every new connection (it caches only files), which costs more than the TLS
// handshake itself; each connection's store takes these instead. Entries live as long as the process:
// a program has one or two trust texts.
class ParsedTrust {
 public:
  // The certificates of `pem`, or null when it holds none that parse (curl then reports it).
  static const ParsedTrust* of(const std::string& pem) {
    static std::mutex m;
    static std::vector<std::pair<std::string, std::unique_ptr<ParsedTrust>>>* cache =
        new std::vector<std::pair<std::string, std::unique_ptr<ParsedTrust>>>();  // outlives static teardown
    std::lock_guard lock(m);
    for (const auto& [text, parsed] : *cache)
      if (text == pem)
        return parsed.get();
    auto parsed = std::unique_ptr<ParsedTrust>(new ParsedTrust(pem));
    if (parsed->certificates_.empty())
      parsed.reset();
    cache->emplace_back(pem, std::move(parsed));
    return cache->back().second.get();
  }

  // Curl's hook before each connection's handshake: the certificates join the connection's store.
  static CURLcode add_to(CURL*, void* ssl_ctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : static_cast<const ParsedTrust*>(self)->certificates_)
      if (X509_STORE_add_cert(store, cert) != 1)
        ERR_clear_error();  // a certificate already in the store
    return CURLE_OK;
  }

 private:
  explicit ParsedTrust(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr)
      return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
      certificates_.push_back(cert);
    ERR_clear_error();  // the end of the text
    BIO_free(bio);
  }

  std::vector<X509*> certificates_;  // never freed: see above
};

struct OwnPool;

// The base store's PEM text (see `ClientState::trust_pem`) with `extra` after it.
std::string joined_trust_pem(const ClientOptions& o, const std::string& extra);

// Names a client apart from any other made in this process (an address may be reused).
inline std::atomic<std::uint64_t> next_client_id{1};

struct ClientState {
  ClientOptions options;
  const std::uint64_t id = next_client_id.fetch_add(1, std::memory_order_relaxed);
  // The extra CA file's text, if the options name one.
  std::string extra_ca_pem;
  // With an extra CA: the whole trust store as one PEM text (the base store and the extra file). Made
  // by the first transfer, not when the client is built: finding curl's default bundle loads curl.
  const std::string& trust_pem() const {
    std::call_once(trust_pem_once, [this] { trust_pem_text = joined_trust_pem(options, extra_ca_pem); });
    return trust_pem_text;
  }
  mutable std::once_flag trust_pem_once;
  mutable std::string trust_pem_text;
  // Its certificates parsed (null until the first transfer, or when none parse).
  mutable std::once_flag trust_parsed_once;
  mutable const ParsedTrust* trust_parsed = nullptr;
  // Built by `build_with_own_connections`, with no redirects followed and no proxy in use.
  bool own_eligible = false;
  // See `OwnConnectionOptions::one_thread_callers`.
  bool own_one_thread_callers = false;
  // The own connections' TLS settings (made on first use) and their pools, one per event loop.
  std::mutex own_m;
  std::shared_ptr<boost::asio::ssl::context> own_tls;
  std::vector<std::pair<boost::asio::execution_context*, std::shared_ptr<OwnPool>>> own_pools;

  // The request URL parsed. A client mostly sends to a few URLs again and again (the proxy to the
  // gateway's three paths), and the full parse costs more than the rest of building a request.
  std::optional<Url> parse_url(const std::string& text) {
    // The URL this thread asked for last, without the lock the client's other threads share.
    struct Last {
      std::uint64_t client = 0;
      std::string text;
      std::optional<Url> url;
    };
    thread_local Last last;
    if (last.client == id && last.url && last.text == text)
      return last.url;
    auto url = parse_url_shared(text);
    if (url) {
      last.client = id;
      last.text = text;
      last.url = url;
    }
    return url;
  }
  std::optional<Url> parse_url_shared(const std::string& text) {
    {
      std::lock_guard lock(m);
      for (const auto& [t, u] : parsed)
        if (t == text)
          return u;
    }
    auto url = Url::parse(text);
    if (!url)
      return std::nullopt;
    std::lock_guard lock(m);
    if (parsed.size() >= 16)
      parsed.erase(parsed.begin());
    parsed.emplace_back(text, *url);
    return *url;
  }
  std::vector<std::pair<std::string, Url>> parsed;  // under `m`, oldest first

  // The client's loop on the caller's event loop (made on first use). A fresh client never reuses
  // another's connection.
  std::shared_ptr<Loop> loop_for(const boost::asio::any_io_executor& ex) {
    auto* ctx = &boost::asio::query(ex, boost::asio::execution::context);
    std::lock_guard lock(m);
    for (auto& [key, l] : loops)
      if (key == ctx && !l->closed())
        return l;
    std::erase_if(loops, [](const auto& e) { return e.second->closed(); });
    auto l = std::make_shared<Loop>(ex);
    boost::asio::use_service<LoopRegistry>(*ctx).add(l);
    loops.emplace_back(ctx, l);
    return l;
  }

  ~ClientState();

  std::mutex m;
  std::vector<std::pair<boost::asio::execution_context*, std::shared_ptr<Loop>>> loops;
};

// Shared between the loop that drives the transfer and the coroutine reading the reply.
struct Transfer {
  // Set up before the transfer starts, then only touched on its loop's strand.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  std::shared_ptr<const std::string> body;
  std::weak_ptr<Loop> loop;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::size_t high_water = 0;
  // Set for a transfer over the client's own connections (then `easy` and `loop` stay empty).
  std::shared_ptr<OwnControl> own;
  // A body read from its source while it is sent (curl's side; the own connections keep theirs).
  std::shared_ptr<RequestBodySource> source;
  std::optional<uint64_t> source_length;

  // Loop strand only: the header block being read.
  int pending_status = 0;
  std::string pending_version;
  Headers pending_headers;
  bool head_seen = false;  // final head delivered; later header lines are trailers

  std::mutex m;
  // Wakes the coroutine waiting on this transfer. One stored wake-up is enough: the waiter re-checks
  // the state under `m` each time.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Owned by the waiting coroutine: the channel is bound to its executor and must not outlive it.
  std::weak_ptr<Signal> signal;
  void notify() {  // with `m` held
    if (auto s = signal.lock())
      s->try_send(boost::system::error_code{});
  }
  bool head_ready = false;
  int status = 0;
  std::string version;
  Headers headers;
  // Body pieces not yet read, oldest first. A queue that allocates nothing until a piece comes (a
  // deque allocates on construction, twice for every request).
  struct Pieces {
    std::vector<std::string> items;
    std::size_t first = 0;  // items before it were taken
    bool empty() const noexcept { return first == items.size(); }
    std::string& front() noexcept { return items[first]; }
    void pop_front() {
      ++first;
      if (first == items.size()) {
        items.clear();
        first = 0;
      } else if (first >= 64 && first * 2 >= items.size()) {
        // A reader that stays a piece behind never empties the queue: the taken slots go now and then.
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
        first = 0;
      }
    }
    void push_back(std::string piece) { items.push_back(std::move(piece)); }
    void emplace_back(const char* data, std::size_t len) { items.emplace_back(data, len); }
  } chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool unpause_requested = false;
  bool done = false;
  bool aborted = false;
  std::optional<Error> error;
  // Curl's side of a streamed body: the piece at hand and how much of it curl has taken, whether the
  // source has ended or failed, and whether curl is paused waiting for the next piece. The pump that
  // reads the source waits on `up_signal` until the piece is taken.
  std::string up_piece;
  std::size_t up_at = 0;
  bool up_end = false;
  std::optional<std::string> up_failed;
  bool up_paused = false;
  std::weak_ptr<Signal> up_signal;
  void notify_up() {  // with `m` held
    if (auto s = up_signal.lock())
      s->try_send(boost::system::error_code{});
  }

  ~Transfer() {
    if (header_list)
      curl_slist_free_all(header_list);
    if (resolve_list)
      curl_slist_free_all(resolve_list);
    if (connect_to_list)
      curl_slist_free_all(connect_to_list);
  }

  void request_abort() {
    {
      std::lock_guard lock(m);
      if (aborted)
        return;
      aborted = true;
      // An ended transfer told its waiters when it ended; a wake-up now could re-enter the send
      // that is destroying the waiter (at shutdown) and wait on that channel's own lock.
      if (done)
        return;
      notify();
      notify_up();
    }
    if (own) {
      own_abort(own);
      return;
    }
    if (auto l = loop.lock()) {
      CURL* e = easy;
      l->post([l, e, self = this] { l->remove(e, self); });
    }
  }
};

Error make_error(CURLcode code, Transfer& t, bool head_received, std::optional<uint64_t> content_length) {
  long os = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os);
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  const char* send_msg = "error sending request";
  const char* body_msg = "error reading response body";
  auto io_or_text = [&](std::vector<ErrorCause>& causes) {
    if (os != 0)
      causes.push_back(ErrorCause::io(static_cast<int>(os)));
    else
      causes.push_back(ErrorCause::text(detail));
  };
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      std::vector<ErrorCause> c{ErrorCause{std::string(kMsgTcpConnect), false, true}};
      io_or_text(c);
      return Error(ErrorKind::connect, send_msg, std::move(c), false);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(ErrorKind::connect, send_msg,
                   {ErrorCause{"dns error", false, true}, ErrorCause::text(detail)}, false);
    case CURLE_OPERATION_TIMEDOUT:
      return Error(ErrorKind::timeout, head_received ? body_msg : send_msg,
                   {ErrorCause{std::string(kMsgTimedOut), true, false}}, head_received);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      return Error(ErrorKind::connect, send_msg,
                   {ErrorCause{std::string(kMsgConnection), false, true}, ErrorCause::text(detail)}, false);
    case CURLE_GOT_NOTHING:
      return Error(ErrorKind::request, send_msg, {ErrorCause::text(kMsgClosedEarly)}, false);
    case CURLE_PARTIAL_FILE:
      return Error(ErrorKind::body, body_msg,
                   {ErrorCause::text(kMsgBodyRead),
                    ErrorCause::text(content_length ? kMsgShortBody : kMsgClosedEarly)},
                   true);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: {
      if (head_received) {
        std::vector<ErrorCause> c{ErrorCause::text(kMsgBodyRead)};
        io_or_text(c);
        return Error(ErrorKind::body, body_msg, std::move(c), true);
      }
      std::vector<ErrorCause> c{ErrorCause::text(kMsgConnection)};
      io_or_text(c);
      return Error(ErrorKind::request, send_msg, std::move(c), false);
    }
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Error(ErrorKind::builder, "builder error", {ErrorCause::text(detail)}, false);
    default:
      return Error(head_received ? ErrorKind::body : ErrorKind::request, head_received ? body_msg : send_msg,
                   {ErrorCause::text(detail)}, head_received);
  }
}

Loop::Loop(const boost::asio::any_io_executor& ex) : ex_(ex) {
  strand_.emplace(boost::asio::make_strand(ex));
  timer_.emplace(ex);
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    closed_ = true;  // curl is not there (the transfer says why); the next one makes a new loop
    return;
  }
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // Curl's default keeps four idle connections per transfer running at the moment, so a burst of
  // requests that ends with few still running closes most of the connections it opened, and the
  // next burst pays a TLS handshake for each. A fixed bound keeps them for the next burst.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kIdleConnections));
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Loop::~Loop() {
  close();
}

void Loop::close() {
  {
    std::lock_guard lock(post_m_);
    if (closed_)
      return;
    closed_ = true;
  }
  auto active = std::move(active_);
  active_.clear();
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    std::shared_ptr<Transfer::Signal> wake;
    {
      std::lock_guard lock(t->m);
      t->error = Error(ErrorKind::cancelled, "client shut down");
      t->done = true;
      wake = t->signal.lock();
    }
    // Told outside the lock (the one-slot channel keeps the wake-up for a waiter not parked yet): when
    // the runtime shuts down, the waiting coroutine is destroyed inside this send, and its guard takes
    // the transfer's lock to abort it.
    if (wake)
      wake->try_send(boost::system::error_code{});
  }
  // Closes the idle connections; curl says so through the socket callback first.
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  curl_share_cleanup(share_);
  share_ = nullptr;
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    boost::system::error_code ec;
    w->d.cancel(ec);
    (void)w->d.release();  // curl owns the socket
  }
  watches_.clear();
  owned_.clear();
  timer_.reset();
  strand_.reset();
  // The executor holds a strand of the event loop: a client that outlives the loop's context (the
  // context shut down first and closed us) must not touch that strand's service on the way out.
  ex_ = boost::asio::any_io_executor();
  self_.reset();  // last: it may be the final reference
}

void Loop::add(std::shared_ptr<Transfer> t) {
  if (closed_)
    return;
  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  active_.emplace(easy, std::move(t));
  acting_ = true;
  curl_multi_add_handle(multi_, easy);
  acting_ = false;
  // Starts it now rather than after a trip through the timer.
  act(CURL_SOCKET_TIMEOUT, 0);
}

void Loop::remove(CURL* easy, const Transfer* expected) {
  auto it = active_.find(easy);
  if (it == active_.end())
    return;
  if (expected && it->second.get() != expected)
    return;
  auto keep = it->second;
  active_.erase(it);
  acting_ = true;
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  acting_ = false;
  if (kick_) {
    kick_ = false;
    act(CURL_SOCKET_TIMEOUT, 0);
  }
  close_if_retired();
}

void Loop::resume(CURL* easy, Transfer* t) {
  {
    std::lock_guard lock(t->m);
    t->unpause_requested = false;
    if (!t->paused || t->aborted || t->done)
      return;
    t->paused = false;
  }
  acting_ = true;
  curl_easy_pause(easy, CURLPAUSE_CONT);
  acting_ = false;
  // Unpausing may have delivered the held bytes and the end; the transfer goes on from here.
  act(CURL_SOCKET_TIMEOUT, 0);
}

void Loop::resume_send(CURL* easy, Transfer* t) {
  bool recv_paused = false;
  {
    std::lock_guard lock(t->m);
    if (t->aborted || t->done)
      return;
    recv_paused = t->paused;
  }
  acting_ = true;
  curl_easy_pause(easy, recv_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  acting_ = false;
  act(CURL_SOCKET_TIMEOUT, 0);
}

void Loop::retire() {
  retired_ = true;
  self_ = shared_from_this();
  close_if_retired();
}

void Loop::close_if_retired() {
  if (retired_ && active_.empty())
    close();  // drops `self_` last
}

void Loop::drop_watch(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end())
    return;
  auto w = it->second;
  watches_.erase(it);
  w->gone = true;
  boost::system::error_code ec;
  w->d.cancel(ec);
  (void)w->d.release();
}

curl_socket_t Loop::on_open(void* user, curlsocktype, curl_sockaddr* address) {
  auto* loop = static_cast<Loop*>(user);
  // Sockets must not leak into child processes.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0)
    return CURL_SOCKET_BAD;
  loop->owned_.insert(fd);
  return fd;
}

int Loop::on_close(void* user, curl_socket_t fd) {
  auto* loop = static_cast<Loop*>(user);
  loop->drop_watch(fd);  // before the number can be given to another descriptor
  loop->owned_.erase(fd);
  return ::close(fd);
}

int Loop::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* loop = static_cast<Loop*>(user);
  auto it = loop->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == loop->watches_.end())
      return 0;
    if (loop->owned_.contains(fd)) {
      // Idle between transfers: no wait is left pending, but the registration stays.
      it->second->what = 0;
      boost::system::error_code ec;
      it->second->d.cancel(ec);
    } else {
      loop->drop_watch(fd);
    }
    return 0;
  }
  std::shared_ptr<Watch> w;
  if (it == loop->watches_.end()) {
    w = std::make_shared<Watch>(loop->ex_);
    boost::system::error_code ec;
    w->d.assign(fd, ec);
    if (ec)
      return -1;
    loop->watches_.emplace(fd, w);
  } else {
    w = it->second;
  }
  w->what = what;
  loop->arm(w);
  return 0;
}

void Loop::arm(const std::shared_ptr<Watch>& w) {
  using Wait = boost::asio::posix::descriptor_base::wait_type;
  auto start = [&](Wait type, bool& pending, int flag) {
    if (pending)
      return;
    pending = true;
    w->d.async_wait(
        type, boost::asio::bind_executor(*strand_, [this, w, flag, &pending](boost::system::error_code ec) {
          pending = false;
          if (w->gone)
            return;
          auto self = weak_from_this().lock();  // curl may end the last transfer of a retired loop
          if (!self)
            return;
          if (ec) {
            // Cancelled when the socket went idle; curl may have wanted it again since.
            if (ec == boost::asio::error::operation_aborted && (w->what & flag) != 0 && !closed_)
              arm(w);
            return;
          }
          if ((w->what & flag) == 0)
            return;
          act(w->d.native_handle(), flag);
          if (!w->gone && !closed_)
            arm(w);
        }));
  };
  if (w->what == CURL_POLL_IN || w->what == CURL_POLL_INOUT)
    start(Wait::wait_read, w->reading, CURL_CSELECT_IN);
  if (w->what == CURL_POLL_OUT || w->what == CURL_POLL_INOUT)
    start(Wait::wait_write, w->writing, CURL_CSELECT_OUT);
}

int Loop::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* loop = static_cast<Loop*>(user);
  if (!loop->timer_)
    return 0;
  loop->due_.reset();
  if (timeout_ms < 0)
    return 0;
  if (timeout_ms == 0 && loop->acting_) {
    loop->kick_ = true;  // taken as soon as curl has returned
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  loop->due_ = due;
  if (due < loop->armed_)
    loop->arm_timer(due);
  return 0;
}

void Loop::arm_timer(std::chrono::steady_clock::time_point at) {
  armed_ = at;
  timer_->expires_at(at);
  timer_->async_wait(
      boost::asio::bind_executor(*strand_, [this, at, weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        // A wait that was moved (or had fired before it was) is not the one in force.
        if (ec || !self || closed_ || armed_ != at)
          return;
        armed_ = std::chrono::steady_clock::time_point::max();
        if (!due_)
          return;
        if (std::chrono::steady_clock::now() < *due_) {
          arm_timer(*due_);
          return;
        }
        due_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
      }));
}

void Loop::act(curl_socket_t fd, int flags) {
  if (closed_)
    return;
  for (int round = 0; round < 16; ++round) {
    int running = 0;
    kick_ = false;
    acting_ = true;
    curl_multi_socket_action(multi_, fd, flags, &running);
    acting_ = false;
    finish_done();
    if (closed_ || !kick_)
      break;
    fd = CURL_SOCKET_TIMEOUT;
    flags = 0;
  }
}

void Loop::finish_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE)
      continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end())
      continue;
    auto t = it->second;
    curl_off_t cl = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    {
      std::lock_guard lock(t->m);
      if (code != CURLE_OK && !t->aborted && t->up_failed)
        t->error = Error(ErrorKind::request, "error sending request",
                         {ErrorCause::text("request body"), ErrorCause::text(*t->up_failed)});
      else if (code != CURLE_OK && !t->aborted)
        t->error = make_error(code, *t, t->head_ready,
                              cl >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(cl)) : std::nullopt);
      if (code == CURLE_OK && !t->head_ready) {
        // A reply without a terminated head should not happen; report it as incomplete.
        t->error = Error(ErrorKind::request, "error sending request", {ErrorCause::text(kMsgIncomplete)});
      }
      t->done = true;
      t->notify();
    }
    active_.erase(it);
    acting_ = true;
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    acting_ = false;
  }
  close_if_retired();
}

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (t->head_seen)
    return len;  // trailers
  if (line.starts_with("HTTP/")) {
    t->pending_headers = Headers();
    std::size_t sp = line.find(' ');
    t->pending_version = std::string(line.substr(0, sp));
    t->pending_status = 0;
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int v = 0;
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        v = v * 10 + (rest[i] - '0');
      t->pending_status = v;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->pending_status >= 100 && t->pending_status < 200)
      return len;  // interim reply
    t->head_seen = true;
    std::lock_guard lock(t->m);
    t->head_ready = true;
    t->status = t->pending_status;
    t->version = std::move(t->pending_version);
    t->headers = std::move(t->pending_headers);
    t->notify();
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
    value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  t->pending_headers.add(std::string(name), std::string(value));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::lock_guard lock(t->m);
  if (t->aborted)
    return 0;
  if (t->buffered >= t->high_water) {
    // Curl hands the same bytes again once the reader has caught up and we resume.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks.emplace_back(data, len);
  t->buffered += len;
  t->notify();
  return len;
}

// Curl asks for more of a streamed body: what is left of the piece at hand, else a pause until the
// pump has the next one.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->m);
  if (t->aborted || t->up_failed)
    return CURL_READFUNC_ABORT;
  if (t->up_at < t->up_piece.size()) {
    std::size_t take = std::min(size * n, t->up_piece.size() - t->up_at);
    std::memcpy(buffer, t->up_piece.data() + t->up_at, take);
    t->up_at += take;
    if (t->up_at == t->up_piece.size()) {
      t->up_piece.clear();
      t->up_at = 0;
      t->notify_up();
    }
    return take;
  }
  if (t->up_end)
    return 0;
  t->up_paused = true;
  return CURL_READFUNC_PAUSE;
}

int on_sockopt(void*, curl_socket_t fd, curlsocktype) {
  // Sockets must not leak into child processes.
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0)
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// `total`: what is left of the whole exchange's time-out, if it has one.
std::expected<std::shared_ptr<Transfer>, Error> start(
    const ClientState& cs, const std::shared_ptr<Loop>& loop, const Url& url,
    std::optional<std::chrono::milliseconds> total, const std::string& method,
    const std::shared_ptr<const std::string>& body, const Headers& headers,
    const std::shared_ptr<RequestBodySource>& source, std::optional<uint64_t> source_length) {
  const ClientOptions& o = cs.options;
  if (auto missing = curl_load_error())
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text(*missing)}));
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy)
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text("curl")}));
  t->loop = loop;
  t->body = body;
  t->high_water = std::max<std::size_t>(o.stream_buffer, 1);
  CURL* e = t->easy;
  std::string href = url.href();
  curl_easy_setopt(e, CURLOPT_URL, href.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
  // Kept by each connection curl makes: the loop outlives its connections (it closes them last).
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Loop::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, loop.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Loop::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, loop.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(o.connect_timeout.value_or(kDefaultConnectTimeout).count()));
  if (total)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, total->count())));
  switch (o.proxy.mode) {
    case ProxyMode::environment:
      break;
    case ProxyMode::none:
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      break;
    case ProxyMode::explicit_url:
      curl_easy_setopt(e, CURLOPT_PROXY, o.proxy.url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      break;
  }
  switch (o.version) {
    case HttpVersion::automatic:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case HttpVersion::http1_1:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      break;
    case HttpVersion::http2_prior_knowledge:
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
  }
  if (!cs.extra_ca_pem.empty()) {
    // The extra CA joins the base store; the system's certificate folder, if any, stays in use
    // unless the caller replaced the system store.
    if (!o.ca_file.empty() || !o.ca_pem.empty())
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    std::call_once(cs.trust_parsed_once, [&cs] { cs.trust_parsed = ParsedTrust::of(cs.trust_pem()); });
    if (cs.trust_parsed != nullptr) {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &ParsedTrust::add_to);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<ParsedTrust*>(cs.trust_parsed));
    } else {
      const std::string& pem = cs.trust_pem();
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  } else if (!o.ca_file.empty() || !o.ca_pem.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    if (!o.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_blob blob{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  for (const auto& r : o.resolve)
    t->resolve_list = curl_slist_append(t->resolve_list, r.c_str());
  if (t->resolve_list)
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  for (const auto& c : o.connect_to)
    t->connect_to_list = curl_slist_append(t->connect_to_list, c.c_str());
  if (t->connect_to_list)
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to_list);

  // Headers: exactly the caller's. An empty value needs curl's "Name;" form; "Name:" would delete it.
  for (const auto& [name, value] : headers) {
    for (char c : name + value)
      if (c == '\r' || c == '\n' || c == '\0') {
        curl_easy_cleanup(e);
        t->easy = nullptr;
        return std::unexpected(
            Error(ErrorKind::builder, "builder error", {ErrorCause::text("invalid header value")}));
      }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!headers.contains("Accept"))
    t->header_list = curl_slist_append(t->header_list, "Accept:");
  if (!headers.contains("Expect"))
    t->header_list = curl_slist_append(t->header_list, "Expect:");
  if ((body || source) && !headers.contains("Content-Type"))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (source) {
    t->source = source;
    t->source_length = source_length;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    // Unknown: -1, which HTTP/1.1 sends chunked.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     source_length ? static_cast<curl_off_t>(*source_length) : curl_off_t(-1));
    if (method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!loop->post([loop, t] { loop->add(t); })) {
    curl_easy_cleanup(e);
    t->easy = nullptr;
    return std::unexpected(Error(ErrorKind::cancelled, "client shut down"));
  }
  return t;
}

constexpr std::string_view kMsgBodyLength = "the body's length differs from its declared length";

// Feeds a streamed body to curl on the sender's executor: the next piece once curl has taken the
// one before, so no more than a piece waits in memory.
runtime::Task<void> curl_pump(std::shared_ptr<Transfer> t) {
  constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto ex = co_await boost::asio::this_coro::executor;
  auto sig = std::make_shared<Transfer::Signal>(ex, 1);
  {
    std::lock_guard lock(t->m);
    t->up_signal = sig;
  }
  uint64_t sent = 0;
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(t->m);
        if (t->aborted || t->done)
          co_return;
        if (t->up_piece.empty())
          break;
      }
      co_await sig->async_receive(tok);
    }
    auto piece = co_await t->source->next();
    if (piece && *piece)
      sent += (*piece)->size();
    // Curl would end a short body early without a word, and the server would wait for the rest.
    const bool wrong_length =
        piece && t->source_length && (sent > *t->source_length || (!*piece && sent != *t->source_length));
    bool wake = false, last = false;
    {
      std::lock_guard lock(t->m);
      if (t->aborted || t->done)
        co_return;
      if (!piece || wrong_length) {
        t->up_failed = piece ? std::string(kMsgBodyLength) : std::move(piece.error());
        last = true;
      } else if (!*piece) {
        t->up_end = true;
        last = true;
      } else {
        t->up_piece = std::move(**piece);
        t->up_at = 0;
      }
      wake = std::exchange(t->up_paused, false);
    }
    if (wake)
      if (auto l = t->loop.lock()) {
        CURL* e = t->easy;
        Transfer* raw = t.get();
        l->post([l, e, raw, keep = t] { l->resume_send(e, raw); });
      }
    if (last)
      co_return;
  }
}

// --- The client's own HTTP/1.1 connections --------------------------------------------------------
//
// A request on a kept connection here is one write and, for a short reply, one read, after one look
// at the socket without waiting: a kept connection on which the server sent anything or which it
// closed while it was idle is not used again (what it sent would be read as the next reply). A request
// that finds a kept connection dead anyway (closed just after that look) is sent again once on a fresh
// connection, as long as nothing of a reply had arrived. TLS records are read in one piece.

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto own_tok = asio::as_tuple(asio::use_awaitable);

// Idle connections of one pool kept for reuse, and how long one may wait idle (curl's own bound).
constexpr std::size_t kOwnIdleConnections = kIdleConnections;
constexpr std::chrono::seconds kOwnMaxIdle{118};
// A request body up to this size leaves in the same write (and TLS record) as its head.
constexpr std::size_t kOwnJoinBody = 64 * 1024;
// A body piece up to this size is copied out of the connection's buffer; a larger one takes the
// buffer itself along, without a copy.
constexpr std::size_t kOwnCopyPiece = 4 * 1024;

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

// TLS on a kept connection is OpenSSL reading and writing the socket itself (non-blocking, the event
// loop waited on only when it has nothing to give): no memory pair between the two, so a record is
// read straight into the library's buffer and decrypted into ours, and what the library reads ahead
// (a whole burst of records at once) costs no second system call.
struct OwnConn {
  explicit OwnConn(const asio::any_io_executor& ex) : plain(ex) {}
  ~OwnConn() {
    if (ssl)
      SSL_free(ssl);
  }
  OwnConn(const OwnConn&) = delete;
  OwnConn& operator=(const OwnConn&) = delete;
  tcp::socket& socket() { return plain; }
  bool tls() const noexcept { return ssl != nullptr; }
  void close() {
    boost::system::error_code ec;
    plain.shutdown(tcp::socket::shutdown_both, ec);
    plain.close(ec);
  }

  // What a failed TLS call means, as the connection's callers test for it: a clean close, a cut
  // stream, a system error, or the TLS library's own error.
  static boost::system::error_code tls_error(SSL* ssl, int result, int saved_errno) {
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
  runtime::Task<int> tls_call(Call call, boost::system::error_code& ec) {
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

  // Puts TLS over the connected socket, for `host` (a name, checked against the certificate and sent
  // as the server name, or an address literal, checked as such).
  bool start_tls(asio::ssl::context& ctx, const std::string& host) {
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
  runtime::Task<void> handshake(boost::system::error_code& ec) {
    co_await tls_call([this] { return SSL_do_handshake(ssl); }, ec);
  }

  runtime::Task<std::size_t> read_some(asio::mutable_buffer b, boost::system::error_code& ec) {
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
  // Reads what arrives onto the end of `inbuf`, straight into its free space (room for a gathered
  // piece is made at once, so it is never moved while it grows).
  // With `gather`, the records of a TLS stream that is arriving at this moment join it, up to 64 KiB:
  // a fast body then goes on in a few large pieces instead of one per record.
  runtime::Task<void> read_onto(boost::system::error_code& ec, bool gather = false) {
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
  // Part of the next TLS record came with the last read: the peer is sending more at this moment
  // (a stream of small events ends each read on a record's end, and is never held back for more).
  bool record_under_way() {
    return ssl && SSL_has_pending(ssl) == 1;
  }
  // A kept connection the peer has closed, or sent something on while idle (bytes left in the TLS
  // layer included): a look at the socket without waiting, before the connection is used again.
  bool peer_gone() {
    if (!inbuf.empty() || record_under_way())
      return true;
    char c;
    ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  runtime::Task<bool> write(const std::vector<asio::const_buffer>& b, boost::system::error_code& ec) {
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
  runtime::Task<bool> write_tls(const char* data, std::size_t n, boost::system::error_code& ec) {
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
  static constexpr std::size_t kJoinWrite = 16 * 1024;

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
};

// The kept connections of one client on one event loop.
struct OwnPool : std::enable_shared_from_this<OwnPool> {
  explicit OwnPool(asio::any_io_executor ex) : ex(std::move(ex)) {}

  // The most recently used idle connection to `origin`, if any.
  std::shared_ptr<OwnConn> take(const std::string& origin) {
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

  // Keeps a connection whose last reply ended cleanly. Nothing watches it while it waits (a wait
  // would cost system calls per request): it is looked at once when it is taken again.
  void put(std::shared_ptr<OwnConn> c) {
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

  // Closes the idle connections (the client or the event loop is going away).
  void close_all() {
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

  asio::any_io_executor ex;
  std::mutex m;
  bool closed = false;
  std::atomic<bool> closed_flag{false};        // `closed`, for a look without the lock
  std::vector<std::shared_ptr<OwnConn>> idle;  // least recently used first
};

// Closes the pools of an io_context when it shuts down, while their sockets can still be closed.
struct OwnPoolRegistry : asio::execution_context::service {
  inline static asio::execution_context::id id;
  explicit OwnPoolRegistry(asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<OwnPool>& p) {
    std::lock_guard lock(m);
    std::erase_if(pools, [](const std::weak_ptr<OwnPool>& w) { return w.expired(); });
    pools.push_back(p);
  }
  void shutdown() override {
    std::vector<std::shared_ptr<OwnPool>> live;
    {
      std::lock_guard lock(m);
      for (auto& w : pools)
        if (auto p = w.lock())
          live.push_back(std::move(p));
      pools.clear();
    }
    for (auto& p : live)
      p->close_all();
  }
  std::mutex m;
  std::vector<std::weak_ptr<OwnPool>> pools;
};

std::shared_ptr<OwnPool> own_pool_locked(ClientState& cs, asio::execution_context* ctx,
                                         const asio::any_io_executor& ex);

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

struct OwnControl {
  explicit OwnControl(const asio::any_io_executor& ex) : ex(ex), resume(ex, 1) {}
  asio::any_io_executor ex;
  std::weak_ptr<OwnConn> conn;  // the connection in use, if any
  Transfer::Signal resume;
  std::atomic<bool> timed_out{false};
  // The caller's deadline on the reply head passed (an exchange run in the caller's coroutine).
  bool head_late = false;
};

// Watches the reply head's deadline of an exchange on a connection used by one-thread callers only.
// The connection's one timer stays armed across its requests: a deadline later than the one it is
// armed for needs no arming (the timer re-arms itself when it fires early), so a request costs no
// timer of its own, nor the wake-up that cancelling one makes. When the deadline passes, the
// exchange is told (`head_late`) and the connection closed.
void own_arm_head_watch(const std::shared_ptr<OwnConn>& conn, std::chrono::steady_clock::time_point at) {
  conn->head_watch_at = at;
  conn->head_watch->expires_at(at);
  conn->head_watch->async_wait([weak = std::weak_ptr<OwnConn>(conn), at](boost::system::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || c->head_watch_at != at)
      return;  // cancelled, gone, or armed again since
    c->head_watch_at = std::chrono::steady_clock::time_point::max();
    if (c->head_deadline == std::chrono::steady_clock::time_point::max())
      return;  // no exchange waits for a head
    if (std::chrono::steady_clock::now() < c->head_deadline) {
      own_arm_head_watch(c, c->head_deadline);
      return;
    }
    if (auto ctl = c->head_ctl.lock())
      ctl->head_late = true;
    c->close();
  });
}

void own_watch_head(const std::shared_ptr<OwnConn>& conn, const std::shared_ptr<OwnControl>& ctl,
                    std::chrono::steady_clock::time_point deadline) {
  conn->head_deadline = deadline;
  conn->head_ctl = ctl;
  if (conn->head_watch_at <= deadline)
    return;
  if (!conn->head_watch)
    conn->head_watch.emplace(conn->plain.get_executor());
  own_arm_head_watch(conn, deadline);
}

void own_unwatch_head(OwnConn& conn) {
  conn.head_deadline = std::chrono::steady_clock::time_point::max();
  conn.head_ctl.reset();
}

// A one-off watch of the head deadline, while there is no connection to keep a timer with.
std::shared_ptr<asio::steady_timer> own_head_timer(const asio::any_io_executor& ex,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::shared_ptr<OwnControl>& ctl) {
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  timer->async_wait([ctl](boost::system::error_code ec) {
    if (ec)
      return;
    ctl->head_late = true;
    if (auto conn = ctl->conn.lock())
      conn->close();
  });
  return timer;
}

void own_abort(const std::shared_ptr<OwnControl>& c) {
  asio::post(c->ex, [c] {
    if (auto conn = c->conn.lock())
      conn->close();
    c->resume.try_send(boost::system::error_code{});
  });
}

void own_resume(const std::shared_ptr<OwnControl>& c) {
  c->resume.try_send(boost::system::error_code{});
}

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

Error own_io_error(ErrorKind kind, const char* msg, std::string_view first,
                   const boost::system::error_code& ec, bool head) {
  std::vector<ErrorCause> c{ErrorCause::text(first)};
  if (ec.category() == boost::system::system_category() && ec.value() != 0)
    c.push_back(ErrorCause::io(ec.value()));
  else
    c.push_back(ErrorCause::text(ec.message()));
  return Error(kind, msg, std::move(c), head);
}

constexpr const char* kOwnSendMsg = "error sending request";
constexpr const char* kOwnBodyMsg = "error reading response body";

Error own_timeout(bool head) {
  return Error(ErrorKind::timeout, head ? kOwnBodyMsg : kOwnSendMsg,
               {ErrorCause{std::string(kMsgTimedOut), true, false}}, head);
}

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

// Opens a new connection to the request's origin: resolve (or the name override), TCP, TLS.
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
    conn->plain.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Sockets must not leak into child processes.
    int fd = conn->plain.native_handle();
    if (int flags = fcntl(fd, F_GETFD); flags >= 0)
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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

void own_finish(Transfer& t, std::optional<Error> error) {
  std::lock_guard lock(t.m);
  if (error && !t.aborted)
    t.error = std::move(error);
  t.done = true;
  t.notify();
}

// Hands a piece of the body to the reader. False when the transfer was aborted meanwhile; `full`
// says the reader is now `high_water` bytes behind, so the transfer waits (`own_wait_room`) before
// it reads more.
bool own_hand_over(Transfer& t, std::string piece, bool& full) {
  std::lock_guard lock(t.m);
  if (t.aborted)
    return false;
  if (!piece.empty()) {
    t.buffered += piece.size();
    t.chunks.push_back(std::move(piece));
    t.notify();
  }
  full = t.buffered >= t.high_water;
  if (full)
    t.paused = true;
  return true;
}

// Waits until the reader has taken enough to be under `high_water` again. False when the transfer
// was aborted meanwhile.
runtime::Task<bool> own_wait_room(Transfer& t, OwnControl& ctl) {
  for (;;) {
    co_await ctl.resume.async_receive(own_tok);
    std::lock_guard lock(t.m);
    if (t.aborted)
      co_return false;
    t.unpause_requested = false;
    if (t.buffered < t.high_water) {
      t.paused = false;
      co_return true;
    }
  }
}

// Writes the head and then the body its source gives, each piece once the one before is written
// (the head leaves with the first). A failure to finish with, or none once all is written.
runtime::Task<std::optional<Error>> own_write_streamed(OwnConn& conn, OwnRequest& r, OwnControl& ctl,
                                                       Transfer& t) {
  boost::system::error_code ec;
  const bool chunked = !r.source_length;
  uint64_t sent = 0;
  std::string lead = r.head;  // what goes before the piece: the head, a chunk's size line
  char line[24];
  for (;;) {
    r.source_taken = true;
    auto piece = co_await r.source->next();
    if (t.aborted)
      co_return std::nullopt;
    if (!piece)
      co_return Error(ErrorKind::request, kOwnSendMsg,
                      {ErrorCause::text("request body"), ErrorCause::text(piece.error())});
    const bool end = !*piece;
    const std::string data = end ? std::string() : std::move(**piece);
    sent += data.size();
    if (r.source_length && (sent > *r.source_length || (end && sent != *r.source_length)))
      co_return Error(ErrorKind::request, kOwnSendMsg,
                      {ErrorCause::text("request body"), ErrorCause::text(kMsgBodyLength)});
    if (data.empty() && !end && lead.empty())
      continue;
    std::vector<asio::const_buffer> out;
    if (chunked && !data.empty()) {
      int n = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
      lead.append(line, static_cast<std::size_t>(n));
    }
    out.push_back(asio::buffer(lead));
    if (!data.empty())
      out.push_back(asio::buffer(data));
    const char* tail = chunked ? (data.empty() ? "0\r\n\r\n" : (end ? "\r\n0\r\n\r\n" : "\r\n")) : "";
    if (*tail)
      out.push_back(asio::buffer(tail, std::strlen(tail)));
    if (!co_await conn.write(out, ec)) {
      if (ctl.timed_out)
        co_return own_timeout(false);
      co_return own_io_error(ErrorKind::request, kOwnSendMsg, kMsgConnection, ec, false);
    }
    lead.clear();
    if (end)
      co_return std::nullopt;
  }
}

// How a reply body is framed, and how far the reading of it has got: kept across the hand-over from
// the sender's coroutine to the one that reads the rest of the body.
struct OwnBody {
  using Framing = ReplyFraming::Kind;
  Framing framing = Framing::close;
  uint64_t remaining = 0;  // length framing: bytes still to come
  std::optional<uint64_t> length;
  bool keep = false;       // the connection may carry another request after this reply
  ChunkState chunks;       // chunked: how far the parts have been read
  bool wait_room = false;  // the reader is behind: wait for room before reading on
};

// Sends the request on one connection and reads the reply head. The body's framing once the head
// is delivered; none when the transfer has finished (failed, or aborted) or, with `fresh_retry` set,
// when the connection (a kept one) turned out dead before any byte of a reply came, so the caller
// may send the request again on a new one.
runtime::Task<std::optional<OwnBody>> own_exchange_head(std::shared_ptr<Transfer> t,
                                                        std::shared_ptr<OwnControl> ctl, OwnRequest& r,
                                                        std::shared_ptr<OwnConn>& conn, bool reused,
                                                        bool& fresh_retry) {
  using R = std::optional<OwnBody>;
  ctl->conn = conn;
  boost::system::error_code ec;
  if (r.source) {
    if (auto failed = co_await own_write_streamed(*conn, r, *ctl, *t)) {
      conn->close();
      own_finish(*t, std::move(*failed));
      co_return R();
    }
    if (t->aborted) {
      own_finish(*t, std::nullopt);
      co_return R();
    }
  } else {
    std::vector<asio::const_buffer> out;
    std::string joined;
    if (r.body && !r.body->empty() && r.body->size() <= kOwnJoinBody) {
      joined.reserve(r.head.size() + r.body->size());
      joined += r.head;
      joined += *r.body;
      out.push_back(asio::buffer(joined));
    } else {
      out.push_back(asio::buffer(r.head));
      if (r.body && !r.body->empty())
        out.push_back(asio::buffer(*r.body));
    }
    if (!co_await conn->write(out, ec)) {
      if (ctl->timed_out) {
        own_finish(*t, own_timeout(false));
        co_return R();
      }
      if (reused && !r.source_taken && !ctl->head_late) {
        fresh_retry = true;
        co_return R();
      }
      own_finish(*t, own_io_error(ErrorKind::request, kOwnSendMsg, kMsgConnection, ec, false));
      co_return R();
    }
  }
  // The head, skipping interim replies.
  std::string& in = conn->inbuf;
  std::optional<ReplyHead> head;
  bool any_byte = false;
  for (;;) {
    if (auto end = reply_head_end(in)) {
      head = parse_reply_head(in, *end);
      if (!head) {
        own_finish(*t, Error(ErrorKind::request, kOwnSendMsg,
                             {ErrorCause::text(kMsgConnection), ErrorCause::text("invalid reply head")}));
        co_return R();
      }
      in.erase(0, *end);
      if (head->status >= 100 && head->status < 200 && head->status != 101)
        continue;  // interim reply
      break;
    }
    if (in.size() > kMaxReplyHead) {
      own_finish(*t, Error(ErrorKind::request, kOwnSendMsg,
                           {ErrorCause::text(kMsgConnection), ErrorCause::text("reply head too large")}));
      co_return R();
    }
    co_await conn->read_onto(ec);
    if (t->aborted) {
      own_finish(*t, std::nullopt);
      co_return R();
    }
    if (ctl->timed_out) {
      own_finish(*t, own_timeout(false));
      co_return R();
    }
    if (ec) {
      const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (!any_byte && reused && !r.source_taken && !ctl->head_late &&
          (eof || ec == asio::error::connection_reset)) {
        fresh_retry = true;
        co_return R();
      }
      if (!any_byte && eof) {
        own_finish(*t, Error(ErrorKind::request, kOwnSendMsg, {ErrorCause::text(kMsgClosedEarly)}));
        co_return R();
      }
      own_finish(*t, own_io_error(ErrorKind::request, kOwnSendMsg, kMsgConnection, ec, false));
      co_return R();
    }
    any_byte = true;
  }
  OwnBody b;
  const ReplyFraming framing = reply_framing(*head, r.head_only);
  b.framing = framing.kind;
  b.length = framing.length;
  b.keep = framing.keep;
  if (b.framing == OwnBody::Framing::length)
    b.remaining = *b.length;
  {
    std::lock_guard lock(t->m);
    t->head_ready = true;
    t->status = head->status;
    t->version = std::move(head->version);
    t->headers = std::move(head->headers);
    t->notify();
  }
  co_return b;
}

// Reads the reply body and hands it to the reader, to its end. With `may_wait` false it stops where
// it would wait (for the socket, or for the reader to take what it has) and yields false, `b` saying
// how far it got; else (and whenever the transfer has finished) true.
runtime::Task<bool> own_body(std::shared_ptr<OwnPool> pool, std::shared_ptr<Transfer> t,
                             std::shared_ptr<OwnControl> ctl, std::shared_ptr<OwnConn> conn, OwnBody& b,
                             bool may_wait) {
  using Framing = OwnBody::Framing;
  boost::system::error_code ec;
  std::string& in = conn->inbuf;
  auto body_failed = [&](const boost::system::error_code& e, bool clean_eof) -> Error {
    if (ctl->timed_out)
      return own_timeout(true);
    if (clean_eof)
      return Error(
          ErrorKind::body, kOwnBodyMsg,
          {ErrorCause::text(kMsgBodyRead), ErrorCause::text(b.length ? kMsgShortBody : kMsgClosedEarly)},
          true);
    return own_io_error(ErrorKind::body, kOwnBodyMsg, kMsgBodyRead, e, true);
  };
  auto finish = [&](std::optional<Error> error) {
    own_finish(*t, std::move(error));
    return true;
  };
  // The connection goes back to its pool when its reply ended cleanly with nothing after it, neither
  // read nor waiting in the TLS layer (it would be taken for the next request's reply).
  auto ended_cleanly = [&] {
    if (b.keep && in.empty() && !conn->record_under_way())
      pool->put(conn);
    return finish(std::nullopt);
  };
  if (b.wait_room) {
    b.wait_room = false;
    if (!co_await own_wait_room(*t, *ctl))
      co_return finish(std::nullopt);
  }
  if (b.framing == Framing::none || (b.framing == Framing::length && b.remaining == 0))
    co_return ended_cleanly();
  if (b.framing == Framing::length || b.framing == Framing::close) {
    for (;;) {
      if (!in.empty()) {
        std::string piece;
        if (b.framing == Framing::length && in.size() > b.remaining) {
          piece = in.substr(0, static_cast<std::size_t>(b.remaining));
          in.erase(0, static_cast<std::size_t>(b.remaining));
        } else if (in.size() <= kOwnCopyPiece) {
          piece = in;  // a short body: the connection keeps its buffer for the next reply
          in.clear();
        } else {
          piece = std::move(in);
          in.clear();
        }
        b.remaining -= std::min<uint64_t>(b.remaining, piece.size());
        bool full = false;
        if (!own_hand_over(*t, std::move(piece), full))
          co_return finish(std::nullopt);
        const bool complete = b.framing == Framing::length && b.remaining == 0;
        if (full && !(complete && !may_wait)) {
          if (!may_wait) {
            b.wait_room = true;
            co_return false;
          }
          if (!co_await own_wait_room(*t, *ctl))
            co_return finish(std::nullopt);
        }
        if (complete)
          co_return ended_cleanly();
      }
      if (!may_wait)
        co_return false;
      co_await conn->read_onto(ec, true);
      if (t->aborted)
        co_return finish(std::nullopt);
      if (ec) {
        const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        // A body without a length ends only where the server closes on purpose: a plain end of the
        // stream, or over TLS its close_notify. A TLS stream cut without one may have lost its end.
        if (b.framing == Framing::close && ec == asio::error::eof && !ctl->timed_out)
          co_return finish(std::nullopt);
        co_return finish(body_failed(ec, eof));
      }
    }
  }
  // Chunked: the data of every complete part at hand goes to the reader as one piece.
  for (;;) {
    std::string piece;
    const ChunkStep step = take_chunks(in, b.chunks, piece);
    const bool ended = step == ChunkStep::ended;
    if (step == ChunkStep::broken)
      co_return finish(Error(ErrorKind::body, kOwnBodyMsg,
                             {ErrorCause::text(kMsgBodyRead), ErrorCause::text("invalid chunk framing")},
                             true));
    if (!piece.empty()) {
      bool full = false;
      if (!own_hand_over(*t, std::move(piece), full))
        co_return finish(std::nullopt);
      if (full && !(ended && !may_wait)) {
        if (!may_wait) {
          b.wait_room = true;
          co_return false;
        }
        if (!co_await own_wait_room(*t, *ctl))
          co_return finish(std::nullopt);
      }
    }
    if (ended)
      co_return ended_cleanly();
    if (in.size() > kMaxReplyHead && !b.chunks.in_data)
      co_return finish(Error(ErrorKind::body, kOwnBodyMsg,
                             {ErrorCause::text(kMsgBodyRead), ErrorCause::text("invalid chunk framing")},
                             true));
    if (!may_wait)
      co_return false;
    co_await conn->read_onto(ec, true);
    if (ec) {
      const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (t->aborted)
        co_return finish(std::nullopt);
      co_return finish(body_failed(ec, eof));
    }
    if (t->aborted)
      co_return finish(std::nullopt);
  }
}

// The whole exchange's time-out: closes the connection in use when it passes.
std::shared_ptr<asio::steady_timer> own_deadline_timer(const asio::any_io_executor& ex, const OwnRequest& r,
                                                       const std::shared_ptr<OwnControl>& ctl) {
  if (!r.deadline)
    return nullptr;
  auto timer = std::make_shared<asio::steady_timer>(ex, *r.deadline);
  timer->async_wait([ctl](boost::system::error_code ec) {
    if (ec)
      return;
    ctl->timed_out = true;
    if (auto conn = ctl->conn.lock())
      conn->close();
    ctl->resume.try_send(boost::system::error_code{});
  });
  return timer;
}

struct CancelTimer {
  std::shared_ptr<asio::steady_timer> timer;
  ~CancelTimer() {
    if (timer)
      timer->cancel();
  }
};

// A kept connection to `origin` fit to carry the next request: the server has neither sent anything on
// it since its last reply nor closed it. Bytes that came while it was idle (a reply nobody asked for,
// a 408 before a close) would be taken for the next request's reply, and every later reply on it
// would be one behind: such a connection is closed, and the next kept one looked at.
std::shared_ptr<OwnConn> own_take_live(OwnPool& pool, const std::string& origin) {
  while (auto c = pool.take(origin)) {
    if (!c->peer_gone())
      return c;
    c->close();
  }
  return nullptr;
}

// Up to the reply head, on a kept connection or a fresh one (again on a fresh one when a kept one
// turned out dead): the connection and the body's framing, or none when the transfer has finished.
runtime::Task<std::optional<std::pair<std::shared_ptr<OwnConn>, OwnBody>>> own_until_head(
    std::shared_ptr<ClientState> cs, std::shared_ptr<OwnPool> pool, std::shared_ptr<Transfer> t,
    std::shared_ptr<OwnControl> ctl, OwnRequest& r,
    std::optional<std::chrono::steady_clock::time_point> watch_head) {
  using R = std::optional<std::pair<std::shared_ptr<OwnConn>, OwnBody>>;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<OwnConn> conn = attempt == 0 ? own_take_live(*pool, r.origin) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      CancelTimer connecting;
      if (watch_head)
        connecting.timer = own_head_timer(co_await asio::this_coro::executor, *watch_head, ctl);
      auto made = co_await own_connect(*cs, r, ctl);
      if (connecting.timer) {
        connecting.timer->cancel();
        connecting.timer.reset();
      }
      if (t->aborted) {
        own_finish(*t, std::nullopt);
        co_return R();
      }
      if (!made) {
        own_finish(*t, made.error());
        co_return R();
      }
      conn = std::move(*made);
    }
    bool fresh_retry = false;
    if (watch_head)
      own_watch_head(conn, ctl, *watch_head);
    auto body = co_await own_exchange_head(t, ctl, r, conn, reused, fresh_retry);
    if (watch_head)
      own_unwatch_head(*conn);
    if (body)
      co_return R(std::in_place, std::move(conn), *body);
    if (!fresh_retry)
      co_return R();
    if (t->aborted) {
      own_finish(*t, std::nullopt);
      co_return R();
    }
  }
  own_finish(*t, Error(ErrorKind::request, kOwnSendMsg, {ErrorCause::text(kMsgClosedEarly)}));
  co_return R();
}

// A whole exchange as a coroutine of its own, beside the caller that waits for its head and body.
runtime::Task<void> own_run(std::shared_ptr<ClientState> cs, std::shared_ptr<OwnPool> pool,
                            std::shared_ptr<Transfer> t, std::shared_ptr<OwnControl> ctl, OwnRequest r) {
  auto ex = co_await asio::this_coro::executor;
  CancelTimer deadline{own_deadline_timer(ex, r, ctl)};
  auto got = co_await own_until_head(cs, pool, t, ctl, r, std::nullopt);
  if (got)
    co_await own_body(pool, t, ctl, std::move(got->first), got->second, true);
}

// The rest of a body whose start the caller's own coroutine read (`own_send_inline`).
runtime::Task<void> own_body_rest(std::shared_ptr<OwnPool> pool, std::shared_ptr<Transfer> t,
                                  std::shared_ptr<OwnControl> ctl, std::shared_ptr<OwnConn> conn, OwnBody b,
                                  std::shared_ptr<asio::steady_timer> deadline) {
  CancelTimer cancel{std::move(deadline)};
  co_await own_body(std::move(pool), std::move(t), std::move(ctl), std::move(conn), b, true);
}

ClientState::~ClientState() {
  for (auto& [key, l] : loops)
    l->post([l = l] { l->retire(); });
  for (auto& [key, p] : own_pools)
    p->close_all();
}

// A transfer over the client's own connections, made and not yet started.
struct OwnStart {
  std::shared_ptr<Transfer> t;
  std::shared_ptr<OwnControl> ctl;
  std::shared_ptr<OwnPool> pool;
  OwnRequest r;
  asio::any_io_executor serial;
  // The transfer's serial executor is the caller's own, and the body is held whole: the exchange can
  // run in the caller's coroutine up to the reply head.
  bool in_caller = false;
};

std::expected<OwnStart, Error> prepare_own(
    const std::shared_ptr<ClientState>& cs, const asio::any_io_executor& ex, const Url& url,
    std::optional<std::chrono::milliseconds> total, const std::string& method,
    const std::shared_ptr<const std::string>& body, const Headers& headers,
    const std::shared_ptr<RequestBodySource>& source, std::optional<uint64_t> source_length) {
  OwnRequest r;
  r.https = url.scheme() == "https";
  r.host = url.host();
  r.port = url.port_or_default().value_or(r.https ? 443 : 80);
  r.origin = url.scheme() + "://" + r.host + ":" + std::to_string(r.port);
  r.body = body;
  r.head_only = method == "HEAD";
  if (total)
    r.deadline = std::chrono::steady_clock::now() + std::max(*total, std::chrono::milliseconds(1));
  std::string path = url.path_and_query();
  if (path.empty())
    path = "/";
  r.head.reserve(256);
  r.head += method;
  r.head += ' ';
  r.head += path;
  r.head += " HTTP/1.1\r\n";
  if (!headers.contains("Host")) {
    r.head += "Host: ";
    r.head += r.host;
    if (url.port())
      r.head += ":" + std::to_string(*url.port());
    r.head += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    for (std::string_view part : {std::string_view(name), std::string_view(value)})
      for (char c : part)
        if (c == '\r' || c == '\n' || c == '\0')
          return std::unexpected(
              Error(ErrorKind::builder, "builder error", {ErrorCause::text("invalid header value")}));
    r.head += name;
    r.head += value.empty() ? ":" : ": ";
    r.head += value;
    r.head += "\r\n";
  }
  if (body && method != "HEAD" && !headers.contains("Content-Length")) {
    r.head += "Content-Length: ";
    r.head += std::to_string(body->size());
    r.head += "\r\n";
  }
  if (source && method != "HEAD") {
    r.source = source;
    r.source_length = source_length;
    if (!source_length)
      r.head += "Transfer-Encoding: chunked\r\n";
    else if (!headers.contains("Content-Length"))
      r.head += "Content-Length: " + std::to_string(*source_length) + "\r\n";
  }
  r.head += "\r\n";
  if (r.head_only)
    r.body.reset();

  auto t = std::make_shared<Transfer>();
  t->body = body;
  t->high_water = std::max<std::size_t>(cs->options.stream_buffer, 1);
  // The transfer, its time-outs and an abort from the reader's side touch the connection one at a
  // time: on the caller's strand, or on one of its own when the caller has none.
  asio::any_io_executor serial = ex;
  if (!cs->own_one_thread_callers && !ex.target<asio::strand<asio::any_io_executor>>())
    serial = asio::make_strand(ex);
  auto ctl = std::make_shared<OwnControl>(serial);
  t->own = ctl;
  auto pool = own_pool_for(*cs, serial);
  const bool in_caller = serial == ex && !r.source;
  return OwnStart{std::move(t), std::move(ctl), std::move(pool), std::move(r), std::move(serial), in_caller};
}

// Starts a transfer over the client's own connections on the caller's event loop, as a coroutine of
// its own.
void start_own(const std::shared_ptr<ClientState>& cs, OwnStart s) {
  asio::co_spawn(s.serial, own_run(cs, std::move(s.pool), std::move(s.t), std::move(s.ctl), std::move(s.r)),
                 asio::detached);
}

// Runs the exchange in the calling coroutine up to its reply head, and on through the body as far as
// it has arrived with the head (a short reply: all of it). Only a body that needs more reading goes
// on in a coroutine of its own. This saves the hand-over of the head from one coroutine to another
// through the event loop, which costs more than the rest of a short exchange. True when
// `head_deadline` passed before the head came (the connection is closed then).
runtime::Task<bool> own_send_in_caller(std::shared_ptr<ClientState> cs, OwnStart s,
                                       std::optional<std::chrono::steady_clock::time_point> head_deadline) {
  if (head_deadline && std::chrono::steady_clock::now() >= *head_deadline)
    co_return true;
  CancelTimer deadline{own_deadline_timer(s.serial, s.r, s.ctl)};
  // Callers of one thread each share their loop's connections with nobody else: the connection's
  // own timer watches the head. Otherwise one is made for this exchange.
  const bool on_connection = head_deadline && cs->own_one_thread_callers;
  CancelTimer head_timer;
  if (head_deadline && !on_connection)
    head_timer.timer = own_head_timer(s.serial, *head_deadline, s.ctl);
  auto got =
      co_await own_until_head(cs, s.pool, s.t, s.ctl, s.r, on_connection ? head_deadline : std::nullopt);
  if (head_timer.timer) {
    head_timer.timer->cancel();
    head_timer.timer.reset();
  }
  if (!got)
    co_return s.ctl->head_late;
  if (!co_await own_body(s.pool, s.t, s.ctl, got->first, got->second, false))
    asio::co_spawn(s.serial,
                   own_body_rest(std::move(s.pool), std::move(s.t), std::move(s.ctl), std::move(got->first),
                                 got->second, std::move(deadline.timer)),
                   asio::detached);
  co_return false;
}

// Awaits until `try_take` (called with the transfer's mutex held) yields a value; none when
// `deadline` passed first. Cancelling the awaiting coroutine ends the wait with Asio's usual
// operation_aborted exception. The deadline is a timer on the waiter's own executor that wakes the
// same signal the transfer uses, so bounding a wait costs no task of its own.
template <class F>
runtime::Task<std::optional<typename std::invoke_result_t<F&>::value_type>> wait_until(
    Transfer& t, F try_take, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  using V = typename std::invoke_result_t<F&>::value_type;
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::steady_timer> timer;
  // Made with the timer: most waits end before the deadline or never wait at all.
  std::shared_ptr<std::atomic<bool>> expired;
  struct CancelTimer {
    std::optional<boost::asio::steady_timer>& timer;
    ~CancelTimer() {
      if (timer)
        timer->cancel();
    }
  } cancel_timer{timer};
  // Held for the whole wait, so the timer's wake-up finds the channel this waiter listens on.
  std::shared_ptr<Transfer::Signal> sig;
  for (;;) {
    std::invoke_result_t<F&> got;
    {
      std::lock_guard lock(t.m);
      got = try_take();
      if (!got && !sig) {
        sig = t.signal.lock();
        if (!sig) {
          sig = std::make_shared<Transfer::Signal>(ex, 1);
          t.signal = sig;
        }
      }
    }
    if (got)
      co_return std::optional<V>(std::move(*got));
    if (deadline) {
      if ((expired && expired->load()) || std::chrono::steady_clock::now() >= *deadline)
        co_return std::optional<V>();
      if (!timer) {
        expired = std::make_shared<std::atomic<bool>>(false);
        timer.emplace(ex, *deadline);
        timer->async_wait(
            [expired, weak = std::weak_ptr<Transfer::Signal>(sig)](boost::system::error_code ec) {
              if (ec)
                return;
              expired->store(true);
              if (auto s = weak.lock())
                s->try_send(boost::system::error_code{});
            });
      }
    }
    co_await sig->async_receive(boost::asio::use_awaitable);
  }
}

// Owns a started transfer on the coroutine side: leaving scope aborts it.
struct TransferGuard {
  std::shared_ptr<Transfer> t;
  ~TransferGuard() {
    if (t)
      t->request_abort();
  }
};

}  // namespace detail

// --- Response -------------------------------------------------------------------------------------

Response::~Response() {
  abort();
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abort();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    version_ = std::move(other.version_);
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
  }
  return *this;
}

void Response::abort() noexcept {
  if (transfer_) {
    transfer_->request_abort();
    transfer_.reset();
  }
}

std::optional<uint64_t> Response::content_length() const {
  auto v = headers_.get("Content-Length");
  if (!v || v->empty())
    return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9')
      return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10)
      return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

runtime::Task<std::expected<std::optional<std::string>, Error>> Response::next_chunk() {
  auto reading = next_chunk_within(std::nullopt);
  auto r = co_await std::move(reading);
  co_return std::move(*r);
}

runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> Response::next_chunk_until(
    std::chrono::steady_clock::time_point deadline) {
  return next_chunk_within(deadline);
}

bool Response::ready() const {
  if (!transfer_)
    return true;
  std::lock_guard lock(transfer_->m);
  return !transfer_->chunks.empty() || transfer_->aborted || transfer_->done;
}

std::optional<std::expected<std::optional<std::string>, Error>> Response::take_at_hand(bool& resume) {
  using R = std::expected<std::optional<std::string>, Error>;
  auto& t = *transfer_;
  if (!t.chunks.empty()) {
    std::string c = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= c.size();
    if (t.paused && !t.unpause_requested && t.buffered < t.high_water) {
      t.unpause_requested = true;
      resume = true;
    }
    return R(std::move(c));
  }
  if (t.aborted)
    return R(std::unexpect, Error(ErrorKind::cancelled, "request aborted", {}, true));
  if (t.done) {
    if (t.error)
      return R(std::unexpect, *t.error);
    return R(std::nullopt);
  }
  return std::nullopt;
}

void Response::resume_transfer() {
  auto& t = transfer_;
  CURL* e = t->easy;
  detail::Transfer* raw = t.get();
  // The capture keeps the transfer alive until the command has run.
  if (t->own)
    detail::own_resume(t->own);
  else if (auto l = t->loop.lock())
    l->post([l, e, raw, keep = t] { l->resume(e, raw); });
}

std::optional<std::expected<std::optional<std::string>, Error>> Response::try_next_chunk() {
  using R = std::expected<std::optional<std::string>, Error>;
  if (!transfer_)
    return R(std::nullopt);
  bool resume = false;
  std::optional<R> r;
  {
    std::lock_guard lock(transfer_->m);
    r = take_at_hand(resume);
  }
  if (resume)
    resume_transfer();
  return r;
}

runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> Response::next_chunk_within(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using R = std::expected<std::optional<std::string>, Error>;
  if (!transfer_)
    co_return R(std::nullopt);
  auto t = transfer_;
  bool resume = false;
  std::optional<R> r = co_await detail::wait_until(
      *t, [&]() -> std::optional<R> { return take_at_hand(resume); }, deadline);
  if (resume && transfer_)
    resume_transfer();
  co_return r;
}

runtime::Task<std::expected<std::string, Error>> Response::read_all(std::size_t limit) {
  auto too_large = [] {
    return Error(ErrorKind::too_large, "response body too large", {ErrorCause::text("body limit exceeded")},
                 true);
  };
  if (auto cl = content_length(); cl && *cl > limit) {
    abort();
    co_return std::unexpected(too_large());
  }
  std::string out;
  for (;;) {
    auto c = co_await next_chunk();
    if (!c)
      co_return std::unexpected(c.error());
    if (!*c)
      break;
    if (out.size() + (*c)->size() > limit) {
      abort();
      co_return std::unexpected(too_large());
    }
    out += **c;
  }
  co_return out;
}

// --- Client ---------------------------------------------------------------------------------------

namespace {

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad())
    return std::nullopt;
  return out;
}

// The PEM text of the store that `extra_ca_file` joins: the caller's, else the bundle curl would
// load by default (the certificate folder stays in use on top of it).
std::string base_trust_pem(const ClientOptions& o) {
  if (!o.ca_pem.empty())
    return o.ca_pem;
  if (!o.ca_file.empty())
    return read_text_file(o.ca_file).value_or("");
  std::string out;
  if (CURL* e = curl_easy_init()) {
    char* path = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &path) == CURLE_OK && path)
      out = read_text_file(path).value_or("");
    curl_easy_cleanup(e);
  }
  return out;
}

}  // namespace

namespace detail {

std::string joined_trust_pem(const ClientOptions& o, const std::string& extra) {
  std::string pem = base_trust_pem(o);
  if (!pem.empty() && pem.back() != '\n')
    pem += '\n';
  return pem + extra;
}

// Set while `build_with_own_connections` builds its client.
thread_local bool t_own_connections = false;
thread_local bool t_own_one_thread_callers = false;
}  // namespace detail

std::expected<Client, Error> build_with_own_connections(ClientOptions options, OwnConnectionOptions own) {
  detail::t_own_connections = true;
  detail::t_own_one_thread_callers = own.one_thread_callers;
  auto built = Client::build(std::move(options));
  detail::t_own_connections = false;
  detail::t_own_one_thread_callers = false;
  return built;
}

std::expected<Client, Error> Client::build(ClientOptions options) {
  auto builder_error = [](std::string text) {
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text(std::move(text))}));
  };
  if (!options.ca_file.empty()) {
    std::ifstream f(options.ca_file);
    if (!f)
      return std::unexpected(Error(ErrorKind::builder, "builder error",
                                   {ErrorCause::text("cannot read the CA file " + options.ca_file)}));
  }
  std::string extra_ca_pem;
  if (!options.extra_ca_file.empty()) {
    auto extra = read_text_file(options.extra_ca_file);
    if (!extra)
      return builder_error("cannot read the CA file " + options.extra_ca_file);
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return builder_error("no certificate in the CA file " + options.extra_ca_file);
    extra_ca_pem = std::move(*extra);
  }
  if (options.proxy.mode == ProxyMode::explicit_url) {
    auto p = Url::parse(options.proxy.url);
    if (!p || p->host().empty())
      return std::unexpected(
          Error(ErrorKind::builder, "builder error", {ErrorCause::text("invalid proxy URL")}));
  }
  // Curl (and the TLS library under it) starts with the first transfer, not here: clients are built
  // while the application is set up on the main thread, long before most of them send anything.
  Client c;
  c.state_ = std::make_shared<detail::ClientState>();
  c.state_->options = std::move(options);
  c.state_->extra_ca_pem = std::move(extra_ca_pem);
  const ClientOptions& o = c.state_->options;
  if (detail::t_own_connections && o.max_redirects == 0 && o.version != HttpVersion::http2_prior_knowledge) {
    bool proxy_in_use = o.proxy.mode == ProxyMode::explicit_url;
    if (o.proxy.mode == ProxyMode::environment)
      for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* v = std::getenv(name); v && *v)
          proxy_in_use = true;
    c.state_->own_eligible = !proxy_in_use;
    c.state_->own_one_thread_callers = detail::t_own_one_thread_callers;
  }
  return c;
}

const ClientOptions& Client::options() const noexcept {
  return state_->options;
}

runtime::Task<std::expected<Response, Error>> Client::send(Request req) const {
  auto sending = send_within(std::move(req), std::nullopt);
  auto r = co_await std::move(sending);
  co_return std::move(*r);
}

runtime::Task<std::optional<std::expected<Response, Error>>> Client::send_until(
    Request request, std::chrono::steady_clock::time_point head_deadline) const {
  // Not a coroutine of its own: one frame and one resumption less per request.
  return send_within(std::move(request), head_deadline);
}

runtime::Task<std::optional<std::expected<Response, Error>>> Client::send_within(
    Request req, std::optional<std::chrono::steady_clock::time_point> head_deadline) const {
  auto cs = state_;
  auto url = cs->parse_url(req.url);
  if (!url)
    co_return std::unexpected(
        Error(ErrorKind::builder, "builder error", {ErrorCause::text("relative URL without a base")}));
  if (url->scheme() != "http" && url->scheme() != "https")
    co_return std::unexpected(
        Error(ErrorKind::builder, "builder error", {ErrorCause::text("URL scheme is not allowed")}));
  const auto caller = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Loop> loop;
  if (!cs->own_eligible)
    loop = cs->loop_for(caller);
  // The request is this call's own copy: its parts are taken over rather than copied again.
  std::string method = req.method.empty() ? std::string("GET") : std::move(req.method);
  auto body = std::move(req.body);
  auto source = std::move(req.body_source);
  const auto source_length = req.body_length;
  Headers headers = std::move(req.headers);
  Url current = std::move(*url);
  // One deadline for the whole exchange: each hop gets only what the earlier ones left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (auto total = req.timeout ? req.timeout : cs->options.timeout)
    deadline = std::chrono::steady_clock::now() + *total;

  for (std::size_t hop = 0;; ++hop) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left->count() <= 0)
        co_return std::unexpected(Error(ErrorKind::timeout, "error sending request",
                                        {ErrorCause{std::string(kMsgTimedOut), true, false}}, false));
    }
    std::expected<std::shared_ptr<detail::Transfer>, Error> started;
    std::optional<detail::OwnStart> in_caller;
    if (cs->own_eligible) {
      auto prepared =
          detail::prepare_own(cs, caller, current, left, method, body, headers, source, source_length);
      if (!prepared)
        co_return std::unexpected(prepared.error());
      started = prepared->t;
      if (prepared->in_caller)
        in_caller = std::move(*prepared);
      else
        detail::start_own(cs, std::move(*prepared));
    } else {
      started = detail::start(*cs, loop, current, left, method, body, headers, source, source_length);
    }
    if (!started)
      co_return std::unexpected(started.error());
    detail::TransferGuard guard{*started};
    auto t = guard.t;
    if (in_caller) {
      auto running = detail::own_send_in_caller(cs, std::move(*in_caller), head_deadline);
      if (co_await std::move(running))
        co_return std::nullopt;  // the guard aborts the transfer
    }
    if (t->source)
      boost::asio::co_spawn(caller, detail::curl_pump(t), boost::asio::detached);
    using Head = std::expected<int, Error>;
    std::optional<Head> waited = co_await detail::wait_until(
        *t,
        [&]() -> std::optional<Head> {
          if (t->head_ready)
            return Head(t->status);
          if (t->done)
            return Head(std::unexpect,
                        t->error ? *t->error : Error(ErrorKind::request, "error sending request"));
          return std::nullopt;
        },
        head_deadline);
    if (!waited)
      co_return std::nullopt;  // the guard aborts the transfer
    Head& head = *waited;
    if (!head)
      co_return std::unexpected(head.error());

    Response resp;
    {
      std::lock_guard lock(t->m);
      resp.status_ = t->status;
      resp.version_ = t->version;
      resp.headers_ = t->headers;
    }
    resp.url_ = current.href();
    auto location = resp.headers_.get("Location");
    // A streamed body went out once and cannot follow the redirect.
    if (cs->options.max_redirects == 0 || !detail::is_redirect(resp.status_) || !location || source) {
      resp.transfer_ = std::move(guard.t);
      co_return resp;
    }
    if (hop >= cs->options.max_redirects)
      co_return std::unexpected(
          Error(ErrorKind::redirect, "too many redirects", {ErrorCause::text("too many redirects")}, true));
    auto next = current.join(*location);
    if (!next || (next->scheme() != "http" && next->scheme() != "https"))
      co_return std::unexpected(Error(ErrorKind::redirect, "invalid redirect",
                                      {ErrorCause::text("invalid redirect location")}, true));
    if (cs->options.redirect_check) {
      if (auto refusal = cs->options.redirect_check(*next))
        co_return std::unexpected(Error(ErrorKind::redirect, *refusal, {}, true));
    }
    if (resp.status_ == 303 || ((resp.status_ == 301 || resp.status_ == 302) && method == "POST")) {
      if (method != "HEAD")
        method = "GET";
      body.reset();
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
    if (next->origin() != current.origin()) {
      // Credentials are for the origin they were meant for, whatever header carries them.
      Headers kept;
      for (const auto& [name, value] : headers)
        if (is_cross_origin_safe(name))
          kept.add(name, value);
      headers = std::move(kept);
    }
    current = *next;
  }
}

}  // namespace net
