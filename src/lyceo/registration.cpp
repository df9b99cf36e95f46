#include "lyceo/registration.hpp"

#include <utility>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "gateway/account_client.hpp"
#include "gateway/account_input.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "lyceo/sign_in.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "wire/wire.hpp"

namespace lyceo::commands {

namespace {

namespace account = lyceo_gateway::account;
using session::SessionGlobals;

session::FormTexts trimmed_form(std::optional<std::string> name, std::optional<std::string> affiliation,
                                std::optional<std::string> field, std::optional<std::string> source) {
  return {.name = trim_optional(std::move(name)),
          .affiliation = trim_optional(std::move(affiliation)),
          .field = trim_optional(std::move(field)),
          .source = trim_optional(std::move(source))};
}

// Sends a prepared POST without a session token whose success body is not read: nothing on a 200,
// else the operation's code.
runtime::Task<std::expected<void, std::uint8_t>> post_unread(const account::AccountClient& client,
                                                             net::Request request,
                                                             account::AccountOperation operation) {
  auto reply = co_await account::send(client, std::move(request));
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->status() != 200) {
    const auto failure = co_await account::read_reply(std::move(*reply), operation);
    co_return std::unexpected(failure.error_index);
  }
  co_return std::expected<void, std::uint8_t>{};
}

// The manager's account client POSTs `body` to `path` without a session token; the answer is read
// only for its failure code.
runtime::Task<ipc::Fallible<void>> post_for_operation(std::string_view path, std::string body,
                                                      account::AccountOperation operation) {
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  auto client = session::require_account_client(*g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  auto request = account::post_json(**client, path);
  if (!request)
    co_return session::failure(request.error());
  request->body = std::make_shared<const std::string>(std::move(body));
  auto sent = co_await post_unread(**client, std::move(*request), operation);
  if (!sent)
    co_return session::failure(sent.error());
  co_return ipc::Fallible<void>{};
}

// The registration request: the service's `Registered`, checked against the invitation it carried.
runtime::Task<std::expected<session::Registered, std::uint8_t>> register_account(
    const account::AccountClient& client, std::string body, bool invited) {
  auto request = account::post_json(client, account::kSignUpPath);
  if (!request) {
    base::wipe(body);
    co_return std::unexpected(request.error());
  }
  request->body = account::secret_body(std::move(body));
  auto reply = co_await account::send(client, std::move(*request));
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->status() != 200) {
    const auto failure = co_await account::read_reply(std::move(*reply), account::AccountOperation::SignUp);
    co_return std::unexpected(failure.error_index);
  }
  auto text = co_await account::read_json_reply(*reply);
  if (!text)
    co_return std::unexpected(text.error());
  auto registered = wire::from_json<session::Registered>(text->expose());
  text->clear();
  if (!registered)
    co_return std::unexpected(account::kInvalidResponse);
  // An invited account always waits for a review; a reply that says otherwise is not to be trusted
  // with a sign-in.
  if (invited && !registered->pending_review)
    co_return std::unexpected(account::kInvalidResponse);
  co_return std::move(*registered);
}

}  // namespace

std::optional<std::string> trim_optional(std::optional<std::string> text) {
  if (!text)
    return std::nullopt;
  const std::string_view kept = base::trim(*text);
  if (kept.empty())
    return std::nullopt;
  return std::string(kept);
}

runtime::Task<ipc::Fallible<void>> send_email_code(framework::AppHandle app, framework::Webview webview,
                                                   session::LyceoEmailCodeInput input) {
  (void)app;
  if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto email = account::normalize_email(input.email);
  if (!email)
    co_return session::failure(email.error());
  std::optional<std::string> invite;
  if (input.invite_code)
    if (auto normal = account::normalize_invite_code(*input.invite_code))
      invite = std::move(*normal);
  std::string body;
  session::write_email_code_body(body, *email, invite);
  co_return co_await post_for_operation(account::kEmailCodePath, std::move(body),
                                        account::AccountOperation::EmailCode);
}

runtime::Task<ipc::Fallible<void>> request_access(framework::AppHandle app, framework::Webview webview,
                                                  session::LyceoRequestAccessInput input) {
  (void)app;
  if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto email = account::normalize_email(input.email);
  if (!email)
    co_return session::failure(email.error());
  const session::FormTexts form = trimmed_form(std::move(input.name), std::move(input.affiliation),
                                               std::move(input.field), std::move(input.source));
  std::string body;
  session::write_request_access_body(body, *email, form);
  co_return co_await post_for_operation(account::kRequestAccessPath, std::move(body),
                                        account::AccountOperation::RequestAccess);
}

runtime::Task<ipc::Fallible<session::LyceoRegistered>> sign_up(framework::AppHandle app,
                                                               framework::Webview webview,
                                                               session::LyceoSignUpInput input) {
  // The password is a secret from here on, whichever way the call ends.
  const base::Secret password(std::move(input.password));
  if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The checks run in a fixed order, so the first bad field decides the code.
  std::optional<std::string> invite;
  if (!base::trim(input.invite_code).empty()) {
    auto normal = account::normalize_invite_code(input.invite_code);
    if (!normal)
      co_return session::failure(normal.error());
    invite = std::move(*normal);
  }
  auto email = account::normalize_email(input.email);
  if (!email)
    co_return session::failure(email.error());
  auto email_code = account::check_email_code(input.email_code);
  if (!email_code)
    co_return session::failure(email_code.error());
  if (auto checked = account::check_new_password(password.expose()); !checked)
    co_return session::failure(checked.error());
  const session::FormTexts form = trimmed_form(std::move(input.name), std::move(input.affiliation),
                                               std::move(input.field), std::move(input.source));
  SessionGlobals* g = session::globals();
  if (g == nullptr)
    co_return session::failure(session::unavailable_code);
  auto client = session::require_account_client(*g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));

  std::string body;
  session::write_sign_up_body(body, invite, *email, *email_code, password.expose(), input.remember, form);
  auto registered = co_await register_account(**client, std::move(body), invite.has_value());
  if (!registered)
    co_return session::failure(registered.error());

  session::LyceoRegistered answer{.email = registered->email,
                                  .domain_listed = registered->domain_listed,
                                  .pending_review = registered->pending_review};
  if (!registered->pending_review) {
    auto signed_in = co_await session::sign_in_username(app, *g, registered->email, password, input.remember);
    if (signed_in) {
      answer.signed_in = true;
    } else {
      LOG_WARN_WITH(session::log_target, logging::fields("error", signed_in.error()),
                    "Lyceo could not sign in the account it just registered");
    }
  }
  co_return answer;
}

}  // namespace lyceo::commands
