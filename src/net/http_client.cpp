#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "base/text.hpp"

namespace net {

// --- Headers --------------------------------------------------------------------------------------

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (base::ascii_iequals(n, name))
      return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (base::ascii_iequals(n, name))
      out.push_back(v);
  return out;
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::ascii_iequals(f.first, name); });
}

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

namespace {

// The one thread that drives every transfer of the process through a curl multi handle. Other
// threads hand it work as commands and wake it with curl_multi_wakeup.
class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }
  ~Engine() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(m_);
      commands_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  CURLM* multi() const { return multi_; }
  // Engine thread only.
  void add(CURL* easy, std::shared_ptr<Transfer> t);
  // Removes the transfer if it is still the one registered under `easy` (handles are reused).
  void remove(CURL* easy, const Transfer* expected = nullptr);

 private:
  void run();

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::function<void()>> commands_;
  bool stop_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

Engine& engine() {
  static Engine e;
  return e;
}

}  // namespace

struct ShareHandle {
  CURLSH* share = nullptr;
  ~ShareHandle() {
    CURLSH* s = share;
    // Cleaned up on the engine thread, after the transfers that used it.
    if (s)
      engine().post([s] { curl_share_cleanup(s); });
  }
};

struct ClientState {
  ClientOptions options;
  // Each client keeps its own connections, DNS entries (and so its resolve overrides) and TLS
  // sessions: a fresh client never reuses another's connection.
  std::shared_ptr<ShareHandle> share;
  // With an extra CA: the whole trust store as one PEM text (the base store and the extra file).
  std::string trust_pem;
};

// Shared between the engine thread and the coroutine reading the reply.
struct Transfer {
  // Set up before the transfer starts, then only touched by the engine thread.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_slist* connect_to_list = nullptr;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<ShareHandle> share;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::size_t high_water = 0;

  // Engine thread only: the header block being read.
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
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool unpause_requested = false;
  bool done = false;
  bool aborted = false;
  std::optional<Error> error;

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
      notify();
      if (done)
        return;
    }
    CURL* e = easy;
    engine().post([e, self = this] { engine().remove(e, self); });
  }
};

namespace {

void Engine::add(CURL* easy, std::shared_ptr<Transfer> t) {
  active_.emplace(easy, std::move(t));
  curl_multi_add_handle(multi_, easy);
}

void Engine::remove(CURL* easy, const Transfer* expected) {
  auto it = active_.find(easy);
  if (it == active_.end())
    return;
  if (expected && it->second.get() != expected)
    return;
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  active_.erase(it);
}

}  // namespace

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

namespace {

void Engine::run() {
  for (;;) {
    std::vector<std::function<void()>> cmds;
    {
      std::lock_guard lock(m_);
      if (stop_)
        break;
      cmds.swap(commands_);
    }
    for (auto& c : cmds)
      c();
    int running = 0;
    curl_multi_perform(multi_, &running);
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
        if (code != CURLE_OK && !t->aborted)
          t->error = make_error(code, *t, t->head_ready,
                                cl >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(cl)) : std::nullopt);
        if (code == CURLE_OK && !t->head_ready) {
          // A reply without a terminated head should not happen; report it as incomplete.
          t->error = Error(ErrorKind::request, "error sending request", {ErrorCause::text(kMsgIncomplete)});
        }
        t->done = true;
        t->notify();
      }
      remove(easy);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    std::lock_guard lock(t->m);
    t->error = Error(ErrorKind::cancelled, "client shut down");
    t->done = true;
    t->notify();
  }
  active_.clear();
  // Commands queued during shutdown (share clean-ups) still run.
  for (auto& c : commands_)
    c();
}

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

// Resumes a paused transfer; engine thread.
void resume(CURL* easy, Transfer* t) {
  {
    std::lock_guard lock(t->m);
    t->unpause_requested = false;
    if (!t->paused || t->aborted || t->done)
      return;
    t->paused = false;
  }
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

// `total`: what is left of the whole exchange's time-out, if it has one.
std::expected<std::shared_ptr<Transfer>, Error> start(const ClientState& cs, const Url& url,
                                                      std::optional<std::chrono::milliseconds> total,
                                                      const std::string& method,
                                                      const std::shared_ptr<const std::string>& body,
                                                      const Headers& headers) {
  const ClientOptions& o = cs.options;
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy)
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text("curl")}));
  t->share = cs.share;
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
  // Larger reads than curl's 16 KiB: a bulk body reaches its reader in fewer, larger pieces.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
  curl_easy_setopt(e, CURLOPT_SHARE, cs.share->share);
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
  if (!cs.trust_pem.empty()) {
    // The extra CA joins the base store; the system's certificate folder, if any, stays in use
    // unless the caller replaced the system store.
    if (!o.ca_file.empty() || !o.ca_pem.empty())
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_blob blob{const_cast<char*>(cs.trust_pem.data()), cs.trust_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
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
  if (body && !headers.contains("Content-Type"))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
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
  engine().post([t] { engine().add(t->easy, t); });
  return t;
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
  auto expired = std::make_shared<std::atomic<bool>>(false);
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
      if (expired->load() || std::chrono::steady_clock::now() >= *deadline)
        co_return std::optional<V>();
      if (!timer) {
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
  auto reading = next_chunk_within(deadline);
  co_return co_await std::move(reading);
}

bool Response::ready() const {
  if (!transfer_)
    return true;
  std::lock_guard lock(transfer_->m);
  return !transfer_->chunks.empty() || transfer_->aborted || transfer_->done;
}

runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> Response::next_chunk_within(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using R = std::expected<std::optional<std::string>, Error>;
  if (!transfer_)
    co_return R(std::nullopt);
  auto t = transfer_;
  bool resume = false;
  std::optional<R> r = co_await detail::wait_until(
      *t,
      [&]() -> std::optional<R> {
        if (!t->chunks.empty()) {
          std::string c = std::move(t->chunks.front());
          t->chunks.pop_front();
          t->buffered -= c.size();
          if (t->paused && !t->unpause_requested && t->buffered < t->high_water) {
            t->unpause_requested = true;
            resume = true;
          }
          return R(std::move(c));
        }
        if (t->aborted)
          return R(std::unexpect, Error(ErrorKind::cancelled, "request aborted", {}, true));
        if (t->done) {
          if (t->error)
            return R(std::unexpect, *t->error);
          return R(std::nullopt);
        }
        return std::nullopt;
      },
      deadline);
  if (resume) {
    CURL* e = t->easy;
    detail::Transfer* raw = t.get();
    // The capture keeps the transfer alive until the command has run.
    detail::engine().post([e, raw, keep = t] { detail::resume(e, raw); });
  }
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
  std::string trust_pem;
  if (!options.extra_ca_file.empty()) {
    auto extra = read_text_file(options.extra_ca_file);
    if (!extra)
      return builder_error("cannot read the CA file " + options.extra_ca_file);
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return builder_error("no certificate in the CA file " + options.extra_ca_file);
    detail::engine();  // the global initialisation, before the first easy handle
    trust_pem = base_trust_pem(options);
    if (!trust_pem.empty() && trust_pem.back() != '\n')
      trust_pem += '\n';
    trust_pem += *extra;
  }
  if (options.proxy.mode == ProxyMode::explicit_url) {
    auto p = Url::parse(options.proxy.url);
    if (!p || p->host().empty())
      return std::unexpected(
          Error(ErrorKind::builder, "builder error", {ErrorCause::text("invalid proxy URL")}));
  }
  detail::engine();  // starts the curl thread and the global initialisation
  auto share = std::make_shared<detail::ShareHandle>();
  share->share = curl_share_init();
  if (!share->share)
    return std::unexpected(Error(ErrorKind::builder, "builder error", {ErrorCause::text("curl share")}));
  curl_share_setopt(share->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  Client c;
  c.state_ = std::make_shared<detail::ClientState>(
      detail::ClientState{std::move(options), std::move(share), std::move(trust_pem)});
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
  auto sending = send_within(std::move(request), head_deadline);
  co_return co_await std::move(sending);
}

runtime::Task<std::optional<std::expected<Response, Error>>> Client::send_within(
    Request req, std::optional<std::chrono::steady_clock::time_point> head_deadline) const {
  auto cs = state_;
  auto url = Url::parse(req.url);
  if (!url)
    co_return std::unexpected(
        Error(ErrorKind::builder, "builder error", {ErrorCause::text("relative URL without a base")}));
  if (url->scheme() != "http" && url->scheme() != "https")
    co_return std::unexpected(
        Error(ErrorKind::builder, "builder error", {ErrorCause::text("URL scheme is not allowed")}));
  std::string method = req.method.empty() ? "GET" : req.method;
  auto body = req.body;
  Headers headers = req.headers;
  Url current = *url;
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
    auto started = detail::start(*cs, current, left, method, body, headers);
    if (!started)
      co_return std::unexpected(started.error());
    detail::TransferGuard guard{*started};
    auto t = guard.t;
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
    if (cs->options.max_redirects == 0 || !detail::is_redirect(resp.status_) || !location) {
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
