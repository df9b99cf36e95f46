#include "lyceo/password.hpp"

#include <optional>
#include <utility>

#include "base/secret.hpp"
#include "gateway/account_client.hpp"
#include "gateway/account_input.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_end.hpp"
#include "lyceo/sign_in_commands.hpp"

namespace lyceo::commands {

namespace {

namespace account = lyceo_gateway::account;
using session::SessionGlobals;

// A POST with the session token and a body that holds a password. Success: the reply of status 200
// (its body unread); otherwise the operation's index.
runtime::Task<std::expected<net::Response, std::uint8_t>> post_password(const account::AccountClient& client,
                                                                        std::string_view path,
                                                                        const base::Secret& token,
                                                                        std::string body,
                                                                        account::AccountOperation operation) {
  auto request = account::post_json(client, path, &token);
  if (!request) {
    base::wipe(body);
    co_return std::unexpected(request.error());
  }
  request->body = account::secret_body(std::move(body));
  auto reply = co_await account::send(client, std::move(*request));
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->status() != 200) {
    const auto failure = co_await account::read_reply(std::move(*reply), operation);
    co_return std::unexpected(failure.error_index);
  }
  co_return std::move(*reply);
}

}  // namespace

runtime::Task<ipc::Fallible<void>> change_password(framework::AppHandle app, framework::Webview webview,
                                                   session::LyceoChangePasswordInput input) {
  // Both passwords are secrets from here on, whichever way the call ends.
  const base::Secret current(std::move(input.current_password));
  const base::Secret wanted(std::move(input.new_password));
  if (auto allowed = require_window(webview, WindowMode::either); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  auto held = g->operation_lock.try_lock();
  if (!held)
    co_return session::failure(session::busy_code);
  // The session comes before what was typed: a signed-out student learns that first.
  auto token = session::signed_in_token(*g);
  if (!token)
    co_return std::unexpected(std::move(token.error()));
  auto client = session::require_account_client(*g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  if (auto checked = account::check_password(current.expose()); !checked)
    co_return session::failure(checked.error());
  if (auto checked = account::check_new_password(wanted.expose()); !checked)
    co_return session::failure(checked.error());

  std::optional<base::Secret> opened;
  {
    std::string body;
    session::write_change_password_body(body, current.expose(), wanted.expose());
    auto reply = co_await post_password(**client, account::kChangePasswordPath, **token, std::move(body),
                                        account::AccountOperation::ChangePassword);
    if (!reply)
      co_return session::failure(reply.error());
    opened = account::session_token_from_reply(*reply);
  }
  token->reset();

  // The service opened a session for the new password; this desktop does not keep it, and nobody
  // else holds it, so it ends now rather than staying valid until it runs out. Its outcome does
  // not matter.
  if (opened)
    co_await session::sign_out_in_background(*client, lyceo_gateway::make_shared_secret(std::move(*opened)),
                                             g->options.background_sign_out_limit);
  co_return co_await session::end_session(std::move(app), *g, std::move(*held),
                                          session::EndReason::PasswordChanged);
}

runtime::Task<ipc::Fallible<void>> set_password(framework::AppHandle app, framework::Webview webview,
                                                session::LyceoSetPasswordInput input) {
  const base::Secret password(std::move(input.password));
  if (auto allowed = require_window(webview, WindowMode::main); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  auto token = session::signed_in_token(*g);
  if (!token)
    co_return std::unexpected(std::move(token.error()));
  auto client = session::require_account_client(*g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  if (auto checked = account::check_new_password(password.expose()); !checked)
    co_return session::failure(checked.error());

  {
    std::string body;
    session::write_set_password_body(body, password.expose());
    auto reply = co_await post_password(**client, account::kSetPasswordPath, **token, std::move(body),
                                        account::AccountOperation::SetPassword);
    if (!reply)
      co_return session::failure(reply.error());
  }
  session::lock_state(*g)->has_password = true;
  session::announce(app);
  co_return ipc::Fallible<void>{};
}

}  // namespace lyceo::commands
