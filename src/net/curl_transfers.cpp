// The client's transfers through curl. Each client has one curl multi handle per event loop, driven
// by that loop's own sockets and timers (curl_multi_socket_action), so a request and its reply never
// wait for another thread.

#include "net/curl_transfers.hpp"
#include "net/client_state.hpp"
#include "net/closed_at_shutdown.hpp"
#include "net/curl_on_demand.hpp"
#include "net/transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::detail {

// A transfer through curl: what the reader sees (`Transfer`), and curl's side of it.
struct CurlTransfer : Transfer {
  // Set up before the transfer starts, then only touched on its loop's strand.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  std::weak_ptr<Loop> loop;
  char errbuf[CURL_ERROR_SIZE] = {};
  // A body read from its source while it is sent.
  std::shared_ptr<RequestBodySource> source;
  std::optional<uint64_t> source_length;

  // Loop strand only: the header block being read.
  int pending_status = 0;
  std::string pending_version;
  Headers pending_headers;
  bool head_seen = false;  // final head delivered; later header lines are trailers

  // Under `m`: the streamed body's piece at hand and how much of it curl has taken, whether the source
  // has ended or failed, and whether curl is paused waiting for the next piece. The pump that reads
  // the source waits on `up_signal` until the piece is taken.
  std::string up_piece;
  std::size_t up_at = 0;
  bool up_end = false;
  std::optional<std::string> up_failed;
  bool up_paused = false;

  ~CurlTransfer() {
    if (header_list)
      curl_slist_free_all(header_list);
    if (resolve_list)
      curl_slist_free_all(resolve_list);
    if (connect_to_list)
      curl_slist_free_all(connect_to_list);
  }
};

// One client's transfers on one event loop: a curl multi handle driven by that loop's own sockets
// and timers (curl_multi_socket_action), so a request and its reply never wait for another thread.
// Everything here runs on `strand`, except `close` at the loop's shut-down, when no thread runs it.
// Each loop has its own connections, DNS entries (and so the resolve overrides) and TLS sessions.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(const boost::asio::any_io_executor& ex);
  ~Loop();

  // Strand only.
  void add(std::shared_ptr<CurlTransfer> t);
  // Removes the transfer if it is still the one registered under `easy` (handles are reused).
  void remove(CURL* easy, const Transfer* expected);
  void resume(CURL* easy, CurlTransfer* t);
  // A streamed body's next piece is at hand: curl may send again (receiving stays as it was).
  void resume_send(CURL* easy, CurlTransfer* t);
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
  std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> active_;
  bool retired_ = false;
  std::shared_ptr<Loop> self_;  // kept while retired with transfers left
  bool acting_ = false;         // inside curl: a zero time-out is taken after it returns
  bool kick_ = false;
};

// Closes every loop of an io_context when that context shuts down, before its sockets, timers and
// strands go.
using LoopRegistry = ClosedAtShutdown<Loop, &Loop::close>;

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

Error make_error(CURLcode code, CurlTransfer& t, bool head_received, std::optional<uint64_t> content_length) {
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

void Loop::add(std::shared_ptr<CurlTransfer> t) {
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

void Loop::resume(CURL* easy, CurlTransfer* t) {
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

void Loop::resume_send(CURL* easy, CurlTransfer* t) {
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
  auto* t = static_cast<CurlTransfer*>(user);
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
    t->head_arrived(t->pending_status, std::move(t->pending_version), std::move(t->pending_headers));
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
  auto* t = static_cast<CurlTransfer*>(user);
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
  auto* t = static_cast<CurlTransfer*>(user);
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

// Feeds a streamed body to curl on the sender's executor: the next piece once curl has taken the
// one before, so no more than a piece waits in memory.
runtime::Task<void> curl_pump(std::shared_ptr<CurlTransfer> t) {
  constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto ex = co_await boost::asio::this_coro::executor;
  auto sig = std::make_shared<CurlTransfer::Signal>(ex, 1);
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
        CurlTransfer* raw = t.get();
        l->post([l, e, raw, keep = t] { l->resume_send(e, raw); });
      }
    if (last)
      co_return;
  }
}

}  // namespace

std::expected<std::shared_ptr<Transfer>, Error> start_curl(
    const ClientState& cs, const std::shared_ptr<Loop>& loop, const boost::asio::any_io_executor& caller,
    const Url& url, std::optional<std::chrono::milliseconds> total, const std::string& method,
    const std::shared_ptr<const std::string>& body, const Headers& headers,
    const std::shared_ptr<RequestBodySource>& source, std::optional<uint64_t> source_length) {
  const ClientOptions& o = cs.options;
  if (auto missing = curl_load_error())
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text(*missing)}));
  auto t = std::make_shared<CurlTransfer>();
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
  if (t->source)
    boost::asio::co_spawn(caller, curl_pump(t), boost::asio::detached);
  return t;
}

std::shared_ptr<Loop> ClientState::loop_for(const boost::asio::any_io_executor& ex) {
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

void retire_loop(const std::shared_ptr<Loop>& loop) {
  loop->post([l = loop] { l->retire(); });
}

void curl_abort(Transfer& transfer) {
  auto& t = static_cast<CurlTransfer&>(transfer);
  if (auto l = t.loop.lock()) {
    CURL* e = t.easy;
    l->post([l, e, self = &t] { l->remove(e, self); });
  }
}

void curl_resume(const std::shared_ptr<Transfer>& transfer) {
  auto t = std::static_pointer_cast<CurlTransfer>(transfer);
  CURL* e = t->easy;
  CurlTransfer* raw = t.get();
  // The capture keeps the transfer alive until the command has run.
  if (auto l = t->loop.lock())
    l->post([l, e, raw, keep = t] { l->resume(e, raw); });
}

}  // namespace net::detail
