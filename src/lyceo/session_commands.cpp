#include "lyceo/session_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "lyceo/commands.hpp"
#include "lyceo/keychain.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_end.hpp"
#include "lyceo/session_start.hpp"
#include "lyceo/sign_in_commands.hpp"

namespace lyceo::commands {

namespace {

using session::LyceoPhase;
using session::SessionGlobals;

std::optional<keychain::Loaded> load_remembered(SessionGlobals& g, const framework::AppHandle& app) {
  if (!g.options.stores.load_remembered)
    return std::nullopt;
  return g.options.stores.load_remembered(app);
}

runtime::Task<ipc::Fallible<void>> sign_out(framework::AppHandle app, framework::Webview webview) {
  if (auto allowed = require_window(webview, WindowMode::either); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  auto held = g->operation_lock.try_lock();
  if (!held)
    co_return session::failure(session::busy_code);
  co_return co_await session::end_session(std::move(app), *g, std::move(*held), session::EndReason::SignOut);
}

runtime::Task<ipc::Fallible<void>> forget(framework::AppHandle app, framework::Webview webview) {
  if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  auto moving = [](LyceoPhase p) { return p == LyceoPhase::SigningIn || p == LyceoPhase::SigningOut; };
  if (moving(session::lock_state(*g)->phase))
    co_return session::failure(session::busy_code);

  // A restore under way gives up: it either notices the new generation before it commits, or is
  // aborted at its next wait.
  g->restore_generation.fetch_add(1);
  if (auto running = session::replace_restore_handle(*g, std::nullopt); running && *running)
    (*running)();

  auto held = co_await g->operation_lock.lock();
  std::optional<session::PendingTerms> pending;
  {
    auto r = session::lock_state(*g);
    if (moving(r->phase))
      co_return session::failure(session::busy_code);
    if (r->phase == LyceoPhase::SignedIn || r->phase == LyceoPhase::Expired) {
      r.unlock();
      co_return co_await session::end_session(std::move(app), *g, std::move(held),
                                              session::EndReason::Forget);
    }
    if (r->phase == LyceoPhase::TermsRequired)
      pending = std::exchange(r->pending_terms, std::nullopt);
  }
  if (pending)
    session::spawn_detached(*g, std::move(pending->session_token));

  if (auto remembered = load_remembered(*g, app); remembered && g->account_client)
    co_await session::sign_out_in_background(g->account_client,
                                             lyceo_gateway::make_shared_secret(std::move(remembered->token)),
                                             g->options.background_sign_out_limit);
  if (g->options.stores.delete_remembered)
    g->options.stores.delete_remembered(app);
  {
    auto r = session::lock_state(*g);
    session::reset_signed_out(*r, std::nullopt, false);
  }
  session::settle_username(*g, app, false);
  session::announce(app);
  co_return ipc::Fallible<void>{};
}

runtime::Task<ipc::Fallible<void>> resume(framework::AppHandle app, framework::Webview webview) {
  if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  {
    auto r = session::lock_state(*g);
    if (r->phase != LyceoPhase::SignedOut)
      co_return session::failure(session::busy_code);
    r->phase = LyceoPhase::Restoring;
  }
  auto remembered = load_remembered(*g, app);
  {
    auto r = session::lock_state(*g);
    if (!remembered) {
      session::reset_signed_out(*r, std::nullopt, false);
    } else {
      r->username = remembered->username;
      r->remembered = true;
      r->notice.reset();
    }
  }
  session::announce(app);
  if (!remembered)
    co_return session::failure(session::not_remembered_code);

  auto task = session::spawn_restore(app, std::move(*remembered));
  auto ended = co_await task.join();
  if (ended)
    co_return std::move(*ended);
  // Forgetting the session aborts its restore: that is the student's own choice, not a failure. A
  // restore that broke any other way did not restore anything, so it is never reported as success.
  if (ended.error().cancelled)
    co_return ipc::Fallible<void>{};
  co_return session::failure(session::internal_code);
}

}  // namespace

void install_session_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::lyceo_sign_out>(
      [](ipc::AppHandle app, ipc::Webview webview) { return sign_out(std::move(app), webview); });
  table.set_body<ipc::Cmd::lyceo_forget_session>(
      [](ipc::AppHandle app, ipc::Webview webview) { return forget(std::move(app), webview); });
  table.set_body<ipc::Cmd::lyceo_resume>(
      [](ipc::AppHandle app, ipc::Webview webview) { return resume(std::move(app), webview); });
}

}  // namespace lyceo::commands
