#pragma once
// The outgoing HTTP client (libcurl underneath; none of it shows here).
//
// Transfers run on the caller's own event loop (curl's sockets and timers are that loop's), so a
// request and its reply never wait for another thread. A coroutine that sends a request resumes
// when the reply head has arrived; the body is then pulled piece by piece. The transfer buffers
// at most `ClientOptions::stream_buffer` bytes ahead of the reader and pauses beyond
// that, so a slow reader holds the sender back instead of growing memory. Dropping the `Response`
// (or cancelling the coroutine that waits on it) aborts the transfer and closes its connection.
//
// Request headers are exactly the caller's: curl's automatic Accept, Expect: 100-continue and
// form Content-Type are suppressed; only Host and Content-Length are added. Redirects are never
// followed unless `max_redirects` says so, and each hop can be vetted by `redirect_check`. A hop to
// another origin carries only the headers in `is_cross_origin_safe`: a credential may hide under any
// name, so everything else stays with the origin it was meant for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.hpp"
#include "net/url.hpp"
#include "runtime/runtime.hpp"

namespace net {

// An ordered list of header fields, names kept as given (or as received); look-ups ignore ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Room for `n` fields in all, so that a parser that knows the count adds them without regrowing.
  void reserve(std::size_t n) { fields_.reserve(n); }
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::size_t count(std::string_view name) const { return get_all(name).size(); }
  void remove(std::string_view name);

  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

enum class ProxyMode {
  environment,   // http_proxy / https_proxy / all_proxy / no_proxy, as curl reads them
  none,          // never a proxy, whatever the environment says
  explicit_url,  // always `ProxySetting::url`
};

struct ProxySetting {
  ProxyMode mode = ProxyMode::environment;
  std::string url;
  static ProxySetting none() { return {ProxyMode::none, {}}; }
  static ProxySetting to(std::string url) { return {ProxyMode::explicit_url, std::move(url)}; }
};

enum class HttpVersion {
  automatic,              // HTTP/2 where TLS ALPN offers it, else HTTP/1.1
  http1_1,                // HTTP/1.1 only
  http2_prior_knowledge,  // HTTP/2 without upgrade, also over plain TCP
};

// Long enough for a slow network and a proxy, short enough that a dead address is noticed.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};

// Headers a redirect may carry to another origin; every other one is dropped at that hop.
bool is_cross_origin_safe(std::string_view name);

struct ClientOptions {
  // Time to establish the connection (TCP, proxy, TLS), for each hop; unset: kDefaultConnectTimeout.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time for the whole exchange, from sending the request to the end of the body, all redirect hops
  // together. Unset: none (streams that last as long as their reader wants set none).
  std::optional<std::chrono::milliseconds> timeout;
  ProxySetting proxy;
  // Trust store. When either is set only these certificates are trusted; otherwise the system's.
  std::string ca_file;
  std::string ca_pem;
  // One more PEM file of CA certificates, trusted in addition to the store above (the system's, or
  // `ca_file`/`ca_pem`): development builds trust a stand-in's CA this way.
  std::string extra_ca_file;
  // Name overrides, "host:port:address" (the test rig resolves account.test to 127.0.0.1 this way).
  std::vector<std::string> resolve;
  // Connection overrides, "host:port:connect-host:connect-port" (an empty host or port matches any):
  // the request still names its own host in the URL, the Host header and the TLS checks, only the
  // connection goes elsewhere. Development host mappings point online hosts at loopback this way.
  std::vector<std::string> connect_to;
  HttpVersion version = HttpVersion::automatic;
  // 0: a redirect is handed back as the response.
  std::size_t max_redirects = 0;
  // Asked before each redirect hop is followed; a text refuses the hop with that text.
  std::function<std::optional<std::string>(const Url& next)> redirect_check;
  // How far the transfer may run ahead of a slow reader before it is paused.
  std::size_t stream_buffer = 256 * 1024;
};

// A request body made while it is sent (an upload relayed from another connection, say). Each
// piece is asked for once the one before has been handed to the connection, so a slow source holds
// the transfer back and the transfer never holds more than a piece of it.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The next piece; nullopt at the end. A failure ends the request (`ErrorKind::request`, the text
  // as its cause). Called on the executor of the coroutine that sent the request.
  virtual runtime::Task<std::expected<std::optional<std::string>, std::string>> next() = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Shared so a retry can send the same bytes; curl reads it in place, without a copy.
  std::shared_ptr<const std::string> body;
  // In place of `body`: the bytes `body_source` gives while the request goes out, `body_length` of
  // them (sent as Content-Length; unset: chunked, which HTTP/1.1 servers must take). Such a body is
  // sent once: a request whose first piece was taken is never sent again on a fresh connection, and
  // a redirect is handed back rather than followed.
  std::shared_ptr<RequestBodySource> body_source;
  std::optional<uint64_t> body_length;
  // Overrides the client's whole-request time-out.
  std::optional<std::chrono::milliseconds> timeout;
};

namespace detail {
struct Transfer;
struct ClientState;
}  // namespace detail

class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&& other) noexcept;
  ~Response();

  int status() const noexcept { return status_; }
  // "HTTP/1.1", "HTTP/2", ...
  const std::string& version() const noexcept { return version_; }
  const Headers& headers() const noexcept { return headers_; }
  // The URL that answered (after any followed redirects).
  const std::string& url() const noexcept { return url_; }
  std::optional<uint64_t> content_length() const;

  // The next piece of the body as it arrived; nullopt at the end.
  runtime::Task<std::expected<std::optional<std::string>, Error>> next_chunk();
  // The same, waiting at most until `deadline`: none when it passed first (the transfer carries on
  // and a later call may still get the piece).
  runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> next_chunk_until(
      std::chrono::steady_clock::time_point deadline);
  // True when `next_chunk` would finish without waiting: a piece is buffered, or the body has ended.
  bool ready() const;
  // What `next_chunk` would give, when that is at hand without waiting; none when it would wait. A
  // caller that drains a short reply this way takes no coroutine step per piece.
  std::optional<std::expected<std::optional<std::string>, Error>> try_next_chunk();
  // The whole body, refused with `ErrorKind::too_large` once it would exceed `limit` bytes (a declared
  // length above the limit is refused before anything is read).
  runtime::Task<std::expected<std::string, Error>> read_all(std::size_t limit);
  // Stops the transfer and closes its connection. Also done by the destructor.
  void abort() noexcept;

 private:
  friend class Client;
  runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> next_chunk_within(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // With the transfer's mutex held: what is at hand, and whether the transfer should be resumed.
  std::optional<std::expected<std::optional<std::string>, Error>> take_at_hand(bool& resume);
  void resume_transfer();
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  std::string version_, url_;
  Headers headers_;
};

class Client {
 public:
  // Fails only for options that cannot work (an unreadable CA file, an extra CA file without a
  // certificate, a bad proxy URL).
  static std::expected<Client, Error> build(ClientOptions options = {});

  // Sends the request and resolves when the reply head has arrived. The body is left unread.
  runtime::Task<std::expected<Response, Error>> send(Request request) const;
  // The same, with the wait for the reply head (all redirect hops together) bounded: none when
  // `head_deadline` passed first, and the transfer is then aborted.
  runtime::Task<std::optional<std::expected<Response, Error>>> send_until(
      Request request, std::chrono::steady_clock::time_point head_deadline) const;

  const ClientOptions& options() const noexcept;

 private:
  runtime::Task<std::optional<std::expected<Response, Error>>> send_within(
      Request request, std::optional<std::chrono::steady_clock::time_point> head_deadline) const;
  std::shared_ptr<detail::ClientState> state_;
};

// Why a request that goes through the HTTP library (that of every client built without its own
// connections) cannot be sent at all, or none. The library is opened on the first such request (this
// call opens it when nothing has yet), and one that cannot be opened or set up stays so for the
// process's life: such a request fails with a builder error that no retry mends.
std::optional<std::string> http_library_unavailable();

}  // namespace net
