#include "lyceo/terms.hpp"

#include <string_view>
#include <utility>

#include "gateway/account_client.hpp"
#include "lyceo/session_install.hpp"
#include "lyceo/session_records.hpp"
#include "wire/wire.hpp"

namespace lyceo::session {

namespace account = lyceo_gateway::account;

runtime::Task<std::expected<std::string, std::uint8_t>> required_terms_version(
    const account::AccountClient& client, const base::Secret& token) {
  auto body =
      co_await account::get_json_body(client, account::kTermsPath, token, account::AccountOperation::Terms);
  if (!body)
    co_return std::unexpected(body.error());
  // The reader also takes a record in its array form; the service answers an object, and anything
  // else (["2026-09"], say) is not a version.
  const std::string_view text = body->expose();
  const auto first = text.find_first_not_of(" \t\r\n");
  const bool object = first != std::string_view::npos && text[first] == '{';
  std::expected<Tos, wire::Error> tos = std::unexpected(wire::Error{});
  if (object)
    tos = wire::from_json<Tos>(text);
  body->clear();
  if (!tos)
    co_return std::unexpected(account::kInvalidResponse);
  co_return std::move(tos->version);
}

void park_for_terms(Session& record, std::string version, SharedSecret session_token,
                    std::optional<std::string> username, bool remember) {
  record.phase = LyceoPhase::TermsRequired;
  record.terms_version = std::move(version);
  record.username = username;
  record.pending_terms = PendingTerms{std::move(session_token), std::move(username), remember};
}

namespace {

// Records the acceptance of `version`; the reply's body is not read.
runtime::Task<std::expected<void, std::uint8_t>> record_acceptance(const account::AccountClient& client,
                                                                   const base::Secret& token,
                                                                   const std::string& version) {
  auto request = account::post_json(client, account::kTermsPath, &token);
  if (!request)
    co_return std::unexpected(request.error());
  Tos accepted{version};
  request->body = std::make_shared<const std::string>(wire::to_json(accepted));
  auto reply = co_await account::send(client, std::move(*request));
  if (!reply)
    co_return std::unexpected(reply.error());
  if (reply->status() != 200) {
    const auto failure = co_await account::read_reply(std::move(*reply), account::AccountOperation::Terms);
    co_return std::unexpected(failure.error_index);
  }
  co_return std::expected<void, std::uint8_t>{};
}

// The acceptance's steps once the pending sign-in is out of the record. A failure before the install
// ends the pending token in the background, rather than leaving it valid at the service with nobody
// holding it; a failed install has already ended it in its own roll-back.
runtime::Task<std::expected<void, std::string>> finish_pending(const framework::AppHandle& app,
                                                               SessionGlobals& g, const PendingTerms& pending,
                                                               const std::string& version) {
  auto client = require_account_client(g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  if (auto accepted = co_await record_acceptance(**client, *pending.session_token, version); !accepted) {
    spawn_detached(g, pending.session_token);
    co_return std::unexpected(error_code(accepted.error()));
  }
  auto credential = co_await account::fetch_credential(**client, pending.session_token);
  if (!credential) {
    spawn_detached(g, pending.session_token);
    co_return std::unexpected(error_code(credential.error().error_index));
  }
  std::string username = credential->username;
  co_return co_await install_session(app, g, pending.session_token, std::move(*credential),
                                     std::move(username), pending.remember);
}

}  // namespace

runtime::Task<std::expected<void, std::string>> fetch_terms(SessionGlobals& g, framework::AppHandle app,
                                                            SharedSecret session_token,
                                                            std::optional<std::string> username,
                                                            bool remember) {
  auto client = require_account_client(g);
  if (!client)
    co_return std::unexpected(std::move(client.error()));
  auto version = co_await required_terms_version(**client, *session_token);
  if (!version) {
    spawn_detached(g, std::move(session_token));
    co_return std::unexpected(error_code(version.error()));
  }
  {
    auto record = lock_state(g);
    park_for_terms(*record, std::move(*version), std::move(session_token), std::move(username), remember);
  }
  announce(app);
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<void, std::string>> accept_terms(framework::AppHandle app, SessionGlobals& g,
                                                             std::string version) {
  auto operation = g.operation_lock.try_lock();
  if (!operation)
    co_return std::unexpected(std::string(busy_code));
  PendingTerms pending;
  {
    auto record = lock_state(g);
    // Terms that changed since they were shown are not accepted by accident.
    if (record->phase != LyceoPhase::TermsRequired || !record->terms_version ||
        *record->terms_version != version || !record->pending_terms)
      co_return std::unexpected(std::string(busy_code));
    record->phase = LyceoPhase::SigningIn;
    pending = std::move(*record->pending_terms);
    record->pending_terms.reset();
  }
  announce(app);

  auto result = co_await finish_pending(app, g, pending, version);
  if (!result) {
    auto record = lock_state(g);
    if (record->phase == LyceoPhase::SigningIn)
      reset_signed_out(*record, std::nullopt, record->remembered);
  }
  announce(app);
  co_return result;
}

std::expected<void, std::string> decline_terms(const framework::AppHandle& app, SessionGlobals& g) {
  std::optional<PendingTerms> pending;
  {
    auto record = lock_state(g);
    if (record->phase != LyceoPhase::TermsRequired)
      return std::unexpected(std::string(busy_code));
    pending = std::move(record->pending_terms);
    record->pending_terms.reset();
    reset_signed_out(*record, LyceoNotice::SignedOut, record->remembered);
  }
  if (pending && pending->session_token)
    spawn_detached(g, std::move(pending->session_token));
  announce(app);
  return {};
}

}  // namespace lyceo::session
