#include "lyceo/oauth_sign_in.hpp"

#include <utility>

#include "account/sign_in_browser.hpp"
#include "gateway/account_client.hpp"
#include "gateway/oauth.hpp"
#include "gateway/oauth_callback.hpp"
#include "logging/logging.hpp"
#include "lyceo/session_inputs.hpp"
#include "lyceo/sign_in.hpp"

namespace lyceo::session {

namespace {

namespace account = lyceo_gateway::account;
namespace oauth = lyceo_gateway::oauth;

template <typename T>
using Result = std::expected<T, std::string>;

// The attempt's place in the OAuth slot: the cancellation goes in when the lease is made (dropping,
// unfired, whatever an earlier attempt left there) and comes out when the lease ends, on every path,
// a cancelled coroutine included.
class SlotLease {
 public:
  SlotLease(SessionGlobals& g, const oauth::CancelSignal& cancelled) : g_(&g) {
    auto slot = lock_oauth(g);
    *slot = SessionGlobals::OAuthWaiter{[cancelled] { cancelled.raise(); }};
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() { release(); }
  void release() {
    if (g_ == nullptr)
      return;
    auto slot = lock_oauth(*g_);
    slot->reset();
    g_ = nullptr;
  }

 private:
  SessionGlobals* g_;
};

// The browser part of the attempt: the loopback listener, the state and the verifier, the start page
// in the system browser, then the wait for the callback. Answers the code and the verifier; the port
// is closed and the slot empty by the time it returns.
runtime::Task<Result<oauth::CallbackCode>> browser_code(const framework::AppHandle& app, SessionGlobals& g,
                                                        const account::AccountClient& client,
                                                        runtime::Runtime& rt, LyceoProvider provider,
                                                        const std::optional<std::string>& invite) {
  using R = Result<oauth::CallbackCode>;
  auto listener = oauth::Listener::bind(rt);
  if (!listener)
    co_return R(std::unexpect, error_code(listener.error()));
  oauth::OAuthPending pending;
  pending.port = listener->port();
  pending.listener = std::move(*listener);
  // The state first, then the verifier: two independent values.
  auto state = oauth::new_code_verifier();
  if (!state)
    co_return R(std::unexpect, error_code(state.error()));
  auto verifier = oauth::new_code_verifier();
  if (!verifier)
    co_return R(std::unexpect, error_code(verifier.error()));
  pending.state = std::move(*state);
  pending.verifier = std::move(*verifier);
  std::optional<std::string_view> invite_text;
  if (invite)
    invite_text = *invite;
  std::string start = oauth::start_url(client.account_origin(), pending, provider, invite_text).href();

  oauth::CancelSignal cancelled;
  SlotLease lease(g, cancelled);

  auto job = [app, url = std::move(start)] { return sign_in_browser::open_url(app, url); };
  auto opened = co_await runtime::spawn_blocking(rt, std::move(job));
  if (!opened || !*opened) {
    LOG_WARN(log_target, "{}", browser_failed_message);
    co_return R(std::unexpect, error_code(oauth::kOAuthFailed));
  }

  // The limit runs from here: the time the browser took to open does not count.
  const auto limit = g.options.oauth_callback_limit.value_or(oauth::kCallbackLimit);
  auto waited = co_await oauth::wait_for_callback(std::move(pending), limit, cancelled);
  // From here on a cancellation no longer reaches this attempt.
  lease.release();
  if (!waited)
    co_return R(std::unexpect, error_code(waited.error()));
  co_return std::move(*waited);
}

// Trades the code and the verifier for the account service's session token.
runtime::Task<Result<base::Secret>> exchange_code(const account::AccountClient& client,
                                                  oauth::CallbackCode code) {
  std::string body;
  write_exchange_body(body, code.code.expose(), code.verifier.expose());
  code.code.clear();
  code.verifier.clear();
  co_return co_await post_for_session_token(client, account::kOAuthExchangePath, std::move(body),
                                            account::AccountOperation::OAuthExchange);
}

runtime::Task<Result<void>> sign_in_through_browser(const framework::AppHandle& app, SessionGlobals& g,
                                                    LyceoProvider provider, bool remember,
                                                    const std::optional<std::string>& invite) {
  using R = Result<void>;
  auto client = require_account_client(g);
  if (!client)
    co_return R(std::unexpect, std::move(client.error()));
  runtime::Runtime* rt = g.runtime != nullptr ? g.runtime : runtime::Runtime::current();
  if (rt == nullptr)
    co_return R(std::unexpect, std::string(internal_code));
  auto code = co_await browser_code(app, g, **client, *rt, provider, invite);
  if (!code)
    co_return R(std::unexpect, std::move(code.error()));
  auto token = co_await exchange_code(**client, std::move(*code));
  if (!token)
    co_return R(std::unexpect, std::move(token.error()));
  // A provider sign-in has no user name of its own: the credential's is taken as it comes.
  auto shared = lyceo_gateway::make_shared_secret(std::move(*token));
  std::optional<std::string> no_username;
  co_return co_await complete_sign_in(app, g, std::move(shared), std::move(no_username), remember);
}

}  // namespace

runtime::Task<std::expected<void, std::string>> sign_in_oauth(framework::AppHandle app, SessionGlobals& g,
                                                              LyceoProvider provider, bool remember,
                                                              std::optional<std::string> invite) {
  auto operation = begin_sign_in(app, g);
  if (!operation)
    co_return std::unexpected(std::move(operation.error()));
  auto result = co_await sign_in_through_browser(app, g, provider, remember, invite);
  end_sign_in(app, g, !result);
  co_return result;
}

}  // namespace lyceo::session
