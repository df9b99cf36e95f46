#include "lyceo/sign_in.hpp"

#include <memory>
#include <utility>

#include "gateway/account_client.hpp"
#include "gateway/account_input.hpp"
#include "lyceo/session_inputs.hpp"
#include "lyceo/session_install.hpp"
#include "lyceo/session_settings.hpp"
#include "lyceo/terms.hpp"

namespace lyceo::session {

namespace account = lyceo_gateway::account;

namespace {

constexpr std::uint8_t kTermsRequired = 39;

}  // namespace

runtime::Task<std::expected<base::Secret, std::string>> post_for_session_token(
    const account::AccountClient& client, std::string_view path, std::string&& body,
    account::AccountOperation operation) {
  auto secret_body = account::secret_body(std::move(body));
  auto request = account::post_json(client, path);
  if (!request)
    co_return std::unexpected(error_code(request.error()));
  request->body = std::move(secret_body);
  auto reply = co_await account::send(client, std::move(*request));
  if (!reply)
    co_return std::unexpected(error_code(reply.error()));
  if (reply->status() != 200) {
    const auto failure = co_await account::read_reply(std::move(*reply), operation);
    co_return std::unexpected(error_code(failure.error_index));
  }
  // The body of a successful reply is not read: the token travels in the header.
  auto token = account::session_token_from_reply(*reply);
  if (!token)
    co_return std::unexpected(error_code(account::kInvalidResponse));
  co_return std::move(*token);
}

std::expected<runtime::AsyncMutex::Guard, std::string> begin_sign_in(const framework::AppHandle& app,
                                                                     SessionGlobals& g) {
  auto operation = g.operation_lock.try_lock();
  if (!operation)
    return std::unexpected(std::string(busy_code));
  {
    auto record = lock_state(g);
    if (record->phase != LyceoPhase::SignedOut)
      return std::unexpected(std::string(busy_code));
    record->notice.reset();
    record->phase = LyceoPhase::SigningIn;
  }
  // The notice of the last ending has been seen; the next start must not show it again.
  if (g.options.stores.save_notice)
    g.options.stores.save_notice(app, std::nullopt);
  else
    settings::save_notice(app, std::nullopt);
  announce(app);
  return std::move(*operation);
}

void end_sign_in(const framework::AppHandle& app, SessionGlobals& g, bool failed) {
  if (failed) {
    auto record = lock_state(g);
    // Another step (the install's roll-back) may have set the phase itself; that one stands.
    if (record->phase == LyceoPhase::SigningIn)
      reset_signed_out(*record, std::nullopt, record->remembered);
  }
  announce(app);
}

namespace {

// Steps 5 on of the sign-in: the checks of what was typed, the request and the completion.
runtime::Task<std::expected<void, std::string>> request_and_complete(const framework::AppHandle& app,
                                                                     SessionGlobals& g,
                                                                     const std::string& identifier,
                                                                     const base::Secret& password,
                                                                     bool remember) {
  auto parsed = account::parse_sign_in_identifier(identifier);
  if (!parsed)
    co_return std::unexpected(error_code(parsed.error()));
  if (auto checked = account::check_password(password.expose()); !checked)
    co_return std::unexpected(error_code(checked.error()));
  auto client = require_account_client(g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  std::string body;
  write_username_sign_in_body(body, parsed->text, password.expose(), remember);
  auto token = co_await post_for_session_token(**client, account::kUsernameSignInPath, std::move(body),
                                               account::AccountOperation::UsernameSignIn);
  if (!token)
    co_return std::unexpected(std::move(token.error()));
  std::optional<std::string> expected;
  if (parsed->kind == account::SignInIdentifier::Kind::username)
    expected = parsed->text;
  auto shared = lyceo_gateway::make_shared_secret(std::move(*token));
  co_return co_await complete_sign_in(app, g, std::move(shared), std::move(expected), remember);
}

}  // namespace

runtime::Task<std::expected<void, std::string>> complete_sign_in(framework::AppHandle app, SessionGlobals& g,
                                                                 SharedSecret session_token,
                                                                 std::optional<std::string> expected_username,
                                                                 bool remember) {
  auto client = require_account_client(g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  auto credential = co_await account::fetch_credential(**client, session_token, expected_username);
  if (credential) {
    std::string username = credential->username;
    co_return co_await install_session(std::move(app), g, std::move(session_token), std::move(*credential),
                                       std::move(username), remember);
  }
  if (credential.error().error_index == kTermsRequired)
    co_return co_await fetch_terms(g, std::move(app), std::move(session_token), std::move(expected_username),
                                   remember);
  spawn_detached(g, std::move(session_token));
  co_return std::unexpected(error_code(credential.error().error_index));
}

runtime::Task<std::expected<void, std::string>> sign_in_username(framework::AppHandle app, SessionGlobals& g,
                                                                 std::string identifier,
                                                                 const base::Secret& password,
                                                                 bool remember) {
  auto operation = begin_sign_in(app, g);
  if (!operation)
    co_return std::unexpected(std::move(operation.error()));
  auto result = co_await request_and_complete(app, g, identifier, password, remember);
  end_sign_in(app, g, !result);
  co_return result;
}

}  // namespace lyceo::session
