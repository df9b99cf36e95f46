#pragma once
// The loopback callback of a browser sign-in: the edition's web application sends the browser to
// GET "/callback" on the attempt's listener with the attempt's state and either a code or an error.
// Every request is checked strictly (exactly one Host "127.0.0.1:<port>", GET, an origin-form target,
// the path "/callback", only the keys code, state and error and each at most once, the state compared
// in constant time). The first valid callback gets a small bilingual result page and ends the wait;
// everything else, a repeat of the valid one included, gets an empty 404.
//
// The browser and the desktop never disagree: the outcome of the valid callback is handed to the wait
// before its page is written, an outcome handed over before the wait ended wins over the limit and a
// cancellation, and a callback that comes after the wait ended gets a 404 rather than a page. The
// connection that carries the valid callback is never closed to make room for another.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "gateway/oauth.hpp"
#include "net/http_client.hpp"  // Headers
#include "net/server.hpp"       // RequestHead
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace lyceo_gateway::oauth {

// The wait gives up after this; the session passes it.
inline constexpr std::chrono::milliseconds kCallbackLimit{300'000};
// The longest authorisation code accepted.
inline constexpr std::size_t kMaxCodeLength = 512;

// The session's cancellation of the attempt. Raising it before the wait starts is kept: the wait then
// ends as soon as it begins. Copies share one signal.
class CancelSignal {
 public:
  CancelSignal();
  void raise() const;
  bool raised() const noexcept;
  // Returns once the signal is raised (at once when it already is); cancellable.
  runtime::Task<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

enum class CallbackKind { Code, NotAuthorised, Failed };

// What a valid callback says. `code` is set for `Code` only.
struct CallbackOutcome {
  CallbackKind kind = CallbackKind::Failed;
  base::Secret code;
};

// Shared by every connection of one attempt.
struct CallbackContext {
  std::string authority;  // "127.0.0.1:<port>": the only Host value accepted
  base::Secret state;
  std::atomic<bool> answered{false};  // set once, by the first valid callback
  // Where the valid callback's outcome goes; closed once the wait has ended.
  runtime::Sender<CallbackOutcome> outcomes;
  // Set once the outcome is in the channel. The wait watches this rather than receiving, so that an
  // outcome can never be taken out and then lost to the limit or the cancellation.
  std::atomic<bool> handed_over{false};
  runtime::Notify outcome_ready;
  // Set when the page of the valid callback has been written (or its connection ended).
  std::atomic<bool> page_done{false};
  runtime::Notify page_written;
};

struct CallbackReply {
  int status = 404;
  net::Headers headers;
  std::string body;
  bool answered = false;  // this is the valid callback, and its outcome went to the wait
};

// The outcome of a valid callback, or nothing for any request that is not one (the wait goes on).
std::optional<CallbackOutcome> read_callback(const net::RequestHead& request, const CallbackContext& context);

// The reply to one request. The first valid callback hands its outcome to the wait and gets the result
// page; a later valid one, one that comes after the wait has ended, and every invalid request get an
// empty 404. Never fails.
CallbackReply handle_callback(const net::RequestHead& request, CallbackContext& context);

// The status and body with Content-Type (html for a page, plain text for an empty body),
// "x-content-type-options", Cache-Control and "referrer-policy", in that order.
CallbackReply page_response(int status, std::string body);

// The one-line HTML page shown for an outcome.
std::string result_page(CallbackKind kind);

struct CallbackCode {
  base::Secret code;
  base::Secret verifier;
};

// Serves the attempt's listener until the first valid callback, the limit (from the start of the
// wait) or the cancellation, whichever comes first; then closes the port and every connection. The
// code and the verifier, or kOAuthTimeout, kOAuthCancelled, kOAuthNotAuthorised or kOAuthFailed (and
// 41 for a pending record without a listener). The verifier is wiped on every result but a code.
runtime::Task<std::expected<CallbackCode, std::uint8_t>> wait_for_callback(OAuthPending pending,
                                                                           std::chrono::milliseconds limit,
                                                                           CancelSignal cancelled);

}  // namespace lyceo_gateway::oauth
