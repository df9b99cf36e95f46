#include "lyceo/session_end.hpp"

#include <optional>
#include <utility>

#include "gateway/sign_out.hpp"
#include "logging/logging.hpp"

namespace lyceo::session {

namespace {

struct Ending {
  LyceoNotice notice;
  bool save_username;
};

Ending ending_for(EndReason reason, LyceoPhase phase) {
  const bool expired = phase == LyceoPhase::Expired;
  switch (reason) {
    case EndReason::SignOut:
      return {expired ? LyceoNotice::SessionExpired : LyceoNotice::SignedOut, expired};
    case EndReason::Forget:
      return {expired ? LyceoNotice::SessionExpired : LyceoNotice::SignedOut, false};
    case EndReason::PasswordChanged:
      break;
  }
  return {LyceoNotice::PasswordChanged, true};
}

bool may_end_from(LyceoPhase phase) {
  return phase == LyceoPhase::SignedOut || phase == LyceoPhase::SignedIn || phase == LyceoPhase::Expired;
}

}  // namespace

runtime::Task<std::expected<void, std::string>> end_session(framework::AppHandle app, SessionGlobals& g,
                                                            runtime::AsyncMutex::Guard held,
                                                            EndReason reason) {
  Ending ending{};
  SharedSecret token;
  {
    auto r = lock_state(g);
    if (!may_end_from(r->phase)) {
      held.unlock();
      co_return std::unexpected(std::string(busy_code));
    }
    ending = ending_for(reason, r->phase);
    r->phase = LyceoPhase::SigningOut;
    // The key goes before anything is announced or waited for: from here no request of the local
    // service reaches the model gateway with it.
    if (r->gateway) {
      r->gateway->revoke();
      r->gateway->replace_token(std::nullopt);
    }
    token = std::exchange(r->session_token, nullptr);
  }
  announce(app);

  if (g.account_client && token)
    co_await sign_out_in_background(g.account_client, std::move(token), g.options.background_sign_out_limit);
  token.reset();

  if (g.options.stores.delete_remembered)
    g.options.stores.delete_remembered(app);
  if (g.options.stores.save_notice)
    g.options.stores.save_notice(app, ending.notice);
  settle_username(g, app, ending.save_username);

  // The process ends with the restart, so the operation lock stays taken: no other session
  // operation may start on a session that is going away.
  g.ending_hold.emplace(std::move(held));
  app.request_restart();
  co_return std::expected<void, std::string>{};
}

void settle_username(SessionGlobals& g, const framework::AppHandle& app, bool save) {
  std::optional<std::string> kept;
  {
    auto r = lock_state(g);
    if (save)
      kept = r->username;
    else
      r->username.reset();
  }
  if (g.options.stores.save_username)
    g.options.stores.save_username(app, std::move(kept));
}

}  // namespace lyceo::session
