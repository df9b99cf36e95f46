#include "lyceo/session_start.hpp"

#include <optional>
#include <utility>

#include "base/result.hpp"
#include "gateway/account_client.hpp"
#include "logging/logging.hpp"
#include "lyceo/session_install.hpp"
#include "lyceo/session_providers.hpp"
#include "lyceo/terms.hpp"
#include "startup/app_runtime.hpp"
#include "wire/wire.hpp"

namespace lyceo::session {

namespace account = lyceo_gateway::account;

namespace {

constexpr std::uint8_t kRateLimited = 3;
constexpr std::uint8_t kTermsRequired = 39;
// A restore waits at most this many times for the service's "too soon".
constexpr int kWaitBudget = 4;

runtime::Runtime& runtime_for(SessionGlobals* g, const framework::AppHandle& app) {
  if (g != nullptr && g->runtime != nullptr)
    return *g->runtime;
  if (auto* current = runtime::Runtime::current())
    return *current;
  return startup::runtime_of(app);
}

// What a failed restore leaves behind.
struct Reaction {
  std::optional<LyceoNotice> notice;
  bool remembered = false;  // the remembered entry is kept, and the record says so
  bool sign_out = false;    // the token is ended at the service in the background
};

Reaction reaction_for(std::uint8_t index) {
  switch (index) {
    // Transient: the service or the network may answer next time, and the token is still good.
    case kRateLimited:
    case account::kTryAgain:
    case account::kTryAgainAfter:
    case account::kServiceUnavailable:
    case account::kNetwork:
      return {LyceoNotice::NetworkUnavailable, true, false};
    // The service has ended the session itself.
    case account::kAccountDisabled:
    case account::kNotAllowed:
      return {LyceoNotice::AccountDisabled, false, false};
    case account::kSignedOut:
      return {LyceoNotice::SessionExpired, false, false};
    default:
      return {std::nullopt, false, true};
  }
}

// The restore of `generation` still owns the session (the caller holds the session mutex).
bool owns_session(const SessionGlobals& g, const Session& record, std::uint64_t generation) {
  return record.phase == LyceoPhase::Restoring &&
         g.restore_generation.load(std::memory_order_acquire) == generation;
}

// The credential, asking again as the service says: a plain "try again" once more after a short
// pause, a "too soon" after the wait it names, at most `kWaitBudget` times.
runtime::Task<account::CredentialResult> fetch_with_retries(const SessionGlobals& g,
                                                            account::AccountClient client,
                                                            SharedSecret token) {
  int budget = kWaitBudget;
  for (;;) {
    auto fetching = account::fetch_credential(client, token, std::nullopt, g.options.restore_retry_delay);
    auto answer = co_await std::move(fetching);
    if (answer || answer.error().error_index != account::kTryAgainAfter || budget == 0)
      co_return answer;
    --budget;
    co_await runtime::sleep(g.options.restore_wait_second * answer.error().retry_after);
  }
}

// The terms the account has to accept, parked as the restored sign-in's; the error index otherwise.
runtime::Task<std::expected<void, std::uint8_t>> park_restore_for_terms(const framework::AppHandle& app,
                                                                        SessionGlobals& g,
                                                                        const SharedSecret& token,
                                                                        const std::string& username,
                                                                        std::uint64_t generation) {
  if (!g.account_client)
    co_return std::unexpected(account::kInternal);
  auto asking = required_terms_version(*g.account_client, *token);
  auto version = co_await std::move(asking);
  if (!version)
    co_return std::unexpected(version.error());
  {
    auto record = lock_state(g);
    // Forgotten while the service was asked: nothing is parked, and the forget ends the token.
    if (!owns_session(g, *record, generation))
      co_return std::expected<void, std::uint8_t>{};
    park_for_terms(*record, std::move(*version), token, username, true);
  }
  announce(app);
  co_return std::expected<void, std::uint8_t>{};
}

}  // namespace

void start(const framework::AppHandle& app) {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return;
  if (g->account_client)
    (void)runtime::spawn(runtime_for(g, app), fetch_providers(app, *g));
  if (!g->options.stores.load_remembered)
    return;
  std::optional<keychain::Loaded> entry = g->options.stores.load_remembered(app);
  if (!entry)
    return;
  {
    auto record = lock_state(*g);
    // Something else already moved the session on; the copy of the entry wipes itself.
    if (record->phase != LyceoPhase::SignedOut)
      return;
    record->phase = LyceoPhase::Restoring;
    record->username = entry->username;
    record->remembered = true;
  }
  announce(app);
  (void)spawn_restore(app, std::move(*entry));
}

runtime::Task<void> fetch_providers(framework::AppHandle app, SessionGlobals& g) {
  auto client = g.account_client;
  if (!client)
    co_return;
  auto request = account::get_json(*client, account::kProvidersPath);
  if (!request)
    co_return;
  auto sending = account::send(*client, std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply || reply->status() != 200)
    co_return;
  auto body = co_await account::read_json_reply(*reply);
  if (!body)
    co_return;
  auto decoded = wire::from_json<ProvidersBody>(body->expose());
  body->clear();
  if (!decoded)
    co_return;
  auto providers = sign_in_providers(*decoded);
  if (providers.empty())
    co_return;
  lock_state(g)->providers = std::move(providers);
  announce(app);
}

runtime::JoinHandle<RestoreResult> spawn_restore(const framework::AppHandle& app, keychain::Loaded entry) {
  SessionGlobals* g = globals();
  const std::uint64_t generation = g != nullptr ? g->restore_generation.load(std::memory_order_acquire) : 0;
  auto handle = runtime::spawn(runtime_for(g, app), restore_task(app, std::move(entry), generation));
  if (g != nullptr) {
    // The restore this one follows has ended or been abandoned; it is let go, not aborted.
    AbortHandle abort = [task = handle]() mutable { task.abort(); };
    (void)replace_restore_handle(*g, std::move(abort));
  }
  return handle;
}

runtime::Task<RestoreResult> restore_task(framework::AppHandle app, keychain::Loaded entry,
                                          std::uint64_t generation) {
  SessionGlobals* installed = globals();
  if (installed == nullptr)
    co_return base::fail(unavailable_code);
  SessionGlobals& g = *installed;
  SharedSecret token = lyceo_gateway::make_shared_secret(std::move(entry.token));
  const std::string username = std::move(entry.username);

  auto operation = co_await g.operation_lock.lock();
  {
    auto record = lock_state(g);
    if (!owns_session(g, *record, generation))
      co_return base::fail(busy_code);
  }
  if (!g.account_client) {
    restore_failed(app, g, account::kInternal, std::move(token), generation);
    co_return base::fail(internal_code);
  }

  auto fetching = fetch_with_retries(g, *g.account_client, token);
  auto credential = co_await std::move(fetching);
  if (credential) {
    auto installing =
        install_session(app, g, std::move(token), std::move(*credential), username, true, generation);
    co_return co_await std::move(installing);
  }
  std::uint8_t index = credential.error().error_index;
  if (index == kTermsRequired) {
    auto parking = park_restore_for_terms(app, g, token, username, generation);
    auto parked = co_await std::move(parking);
    if (parked)
      co_return RestoreResult{};
    index = parked.error();
  }
  restore_failed(app, g, index, std::move(token), generation);
  co_return base::fail(error_code(index));
}

void restore_failed(const framework::AppHandle& app, SessionGlobals& g, std::uint8_t index,
                    SharedSecret session_token, std::uint64_t generation) {
  const Reaction reaction = reaction_for(index);
  LOG_INFO_WITH(log_target, logging::fields("code", error_code(index)),
                "Lyceo could not restore the remembered session");
  {
    auto record = lock_state(g);
    // Whoever moved the session on (a forget) settles the record, the entry and the token.
    if (!owns_session(g, *record, generation))
      return;
    reset_signed_out(*record, reaction.notice, reaction.remembered);
  }
  if (!reaction.remembered && g.options.stores.delete_remembered)
    g.options.stores.delete_remembered(app);
  if (reaction.sign_out)
    spawn_detached(g, std::move(session_token));
  session_token.reset();
  announce(app);
}

}  // namespace lyceo::session
