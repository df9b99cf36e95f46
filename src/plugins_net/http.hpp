#pragma once
// The HTTP fetch facility: pages perform HTTP requests natively, in steps named by resource ids.
//
//   fetch {clientConfig: {method, url, headers: [[name, value], ...], data: bytes | text | null,
//          connectTimeout: ms, maxRedirections: n}}                       -> request id
//   fetch_send {rid}        -> {status, statusText, url, headers: [[name, value], ...], rid: response id}
//   fetch_read_body {rid}   -> {data: [bytes], done: bool}  (the next piece of the body)
//   fetch_cancel {rid}      -> aborts a request (before or while it is sent)
//   fetch_cancel_body {rid} -> drops a response and aborts its transfer
//
// The URL must be admitted by the call's fetch scope, and so must every redirect hop: a redirect
// that leaves the scope is refused with the same text and is not followed.
//
// The reply's head must arrive within `head_timeout` of fetch_send, over all redirect hops, so a
// port that accepts and never answers cannot hold a page's call for ever; the body then streams for
// as long as the page reads it (fetch_cancel_body ends it). A request that is not sent within
// `unsent_lifetime` of its fetch is forgotten (its id is then invalid), so ids a page never uses do not pile
// up.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace plugins_net::http {

inline constexpr std::size_t kDefaultMaxRedirects = 10;
inline constexpr std::chrono::milliseconds kDefaultHeadTimeout{300'000};
inline constexpr std::chrono::milliseconds kDefaultUnsentLifetime{60'000};

// Decides whether the call may reach `url`; answers the refusal text otherwise.
using ScopeCheck =
    std::function<std::expected<void, std::string>(const framework::Invoke& call, std::string_view url)>;

struct Options {
  // Without one, pages may fetch nothing.
  ScopeCheck scope_check;
  // Transport settings every request starts from (trust store, proxy, name overrides).
  net::ClientOptions client;
  std::shared_ptr<runtime::Runtime> runtime;
  // From fetch_send to the reply's head; `client.timeout`, when set, also bounds the whole exchange.
  std::chrono::milliseconds head_timeout = kDefaultHeadTimeout;
  std::chrono::milliseconds unsent_lifetime = kDefaultUnsentLifetime;
  // Where the unsent lifetime is measured; `runtime::default_time()` when empty.
  std::shared_ptr<runtime::TimeSource> time;
};

class Plugin : public framework::Plugin {
 public:
  explicit Plugin(Options options = {});
  ~Plugin() override;
  std::string_view name() const override { return "http"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;
  // Fetched requests not (yet) sent.
  std::size_t unsent_requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Options options_;
};

}  // namespace plugins_net::http
