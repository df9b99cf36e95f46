#include "lyceo/session.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "account/account_state.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "config/context.hpp"
#include "gateway/sign_out.hpp"
#include "ipc/events.hpp"
#include "logging/logging.hpp"
#include "startup/app_runtime.hpp"

namespace lyceo::session {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 42> kCodes = {
    "LYCEO_INVALID_INPUT",
    "LYCEO_INVALID_CREDENTIALS",
    "LYCEO_TOO_MANY_ATTEMPTS",
    "LYCEO_RATE_LIMITED",
    "LYCEO_ACCOUNT_DISABLED",
    "LYCEO_PENDING_REVIEW",
    "LYCEO_NOT_ALLOWED",
    "LYCEO_NO_MODELS",
    "LYCEO_TRY_AGAIN",
    "LYCEO_TRY_AGAIN",
    "LYCEO_SERVICE_UNAVAILABLE",
    "LYCEO_NETWORK",
    "LYCEO_INVALID_RESPONSE",
    "LYCEO_SIGNED_OUT",
    "LYCEO_WRONG_PASSWORD",
    "LYCEO_PASSWORD_REJECTED",
    "LYCEO_NO_PASSWORD",
    "LYCEO_OAUTH_NOT_AUTHORISED",
    "LYCEO_OAUTH_CANCELLED",
    "LYCEO_OAUTH_TIMEOUT",
    "LYCEO_OAUTH_FAILED",
    "LYCEO_INVITE_INVALID",
    "LYCEO_INVITE_REQUIRED",
    "LYCEO_USERNAME_TAKEN",
    "LYCEO_EMAIL_CODE_INVALID",
    "LYCEO_EMAIL_UNAVAILABLE",
    "LYCEO_SIGNUP_CLOSED",
    "LYCEO_SIGNUP_FULL",
    "LYCEO_PROVIDER_LIMIT",
    "LYCEO_PROVIDER_KEY_REJECTED",
    "LYCEO_PROVIDER_UNREACHABLE",
    "LYCEO_PROVIDER_FAILED",
    "LYCEO_PLAN_ENDPOINT",
    "LYCEO_PROVIDER_QUOTA",
    "LYCEO_PLAN_BATCH_FORBIDDEN",
    "LYCEO_PLAN_NOT_SHARED",
    "LYCEO_PROVIDER_NOT_SIGNED_IN",
    "LYCEO_PROVIDER_SIGN_IN_FORBIDDEN",
    "LYCEO_PROVIDER_PROXY_UNAVAILABLE",
    "LYCEO_TERMS_REQUIRED",
    "LYCEO_HAS_PASSWORD",
    "LYCEO_INTERNAL",
};

// The installed manager. Managers replaced by tests stay alive: tasks may still hold them.
std::atomic<SessionGlobals*> installed{nullptr};
std::mutex install_mutex;

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

runtime::Runtime* runtime_for(SessionGlobals& g) {
  if (g.runtime != nullptr)
    return g.runtime;
  return runtime::Runtime::current();
}

}  // namespace

std::string error_code(std::uint8_t index) {
  return std::string(index < kCodes.size() ? kCodes[index] : kCodes.back());
}

SessionCredential new_credential(std::string user_id, fs::path root,
                                 std::chrono::system_clock::time_point expires_at) {
  SessionCredential c;
  c.user_id = std::move(user_id);
  c.task_identity = base::uuid_v4();
  c.root = std::move(root);
  c.expires_at = expires_at;
  const auto mono = std::chrono::steady_clock::now();
  const auto left = expires_at - std::chrono::system_clock::now();
  c.deadline =
      left.count() >= 0 ? mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left) : mono;
  return c;
}

void install_state(const framework::AppHandle& app, SessionOptions options) {
  std::lock_guard serial(install_mutex);
  if (installed.load(std::memory_order_acquire) != nullptr) {
    LOG_WARN(log_target, "Lyceo session state was already installed");
    return;
  }
  auto g = std::make_unique<SessionGlobals>();
  auto web = net::Url::parse(options.web_app_origin);
  auto gateway = net::Url::parse(options.gateway_origin);
  if (web && gateway) {
    auto client = lyceo_gateway::account::AccountClient::create(
        *web, *gateway, std::string(lyceo_gateway::account::kUserAgent), options.account_transport);
    if (client)
      g->account_client = std::make_shared<const lyceo_gateway::account::AccountClient>(std::move(*client));
  }
  if (const auto registered = app ? app.try_state<startup::AppRuntime>() : nullptr;
      registered && registered->runtime)
    g->runtime = registered->runtime;
  g->options = std::move(options);
  if (app && g->options.stores.load_settings) {
    auto stored = g->options.stores.load_settings(app);
    auto record = g->session.lock_ignoring_poison();
    record->notice = stored.notice;
    if (stored.notice == LyceoNotice::SessionExpired || stored.notice == LyceoNotice::PasswordChanged)
      record->username = std::move(stored.username);
  }
  installed.store(g.release(), std::memory_order_release);
}

SessionGlobals* globals() {
  return installed.load(std::memory_order_acquire);
}

void testing::uninstall_state() {
  std::lock_guard serial(install_mutex);
  // Kept where the leak checker sees them: a replaced manager is let go of, not destroyed.
  static auto* replaced = new std::vector<SessionGlobals*>();
  if (SessionGlobals* g = installed.load(std::memory_order_acquire))
    replaced->push_back(g);
  installed.store(nullptr, std::memory_order_release);
}

base::Mutex<Session>::Guard lock_state(SessionGlobals& g) {
  return g.session.lock_ignoring_poison();
}

base::Mutex<std::optional<SessionGlobals::OAuthWaiter>>::Guard lock_oauth(SessionGlobals& g) {
  return g.oauth_slot.lock_ignoring_poison();
}

std::string default_web_app_origin() {
  return "https://" + config::build_settings().web_host;
}

std::string default_gateway_origin() {
  return "https://" + config::build_settings().gateway_host;
}

std::optional<net::Url> app_origin() {
  const SessionGlobals* g = globals();
  auto parsed = net::Url::parse(g != nullptr ? g->options.web_app_origin : default_web_app_origin());
  if (!parsed)
    return std::nullopt;
  return std::move(*parsed);
}

LyceoStatus status(SessionGlobals& g) {
  auto r = lock_state(g);
  LyceoStatus s;
  s.phase = r->phase;
  s.username = r->username;
  s.remembered = r->remembered;
  s.remember_available = r->remember_available;
  s.models = r->models;
  s.key_expires_at = r->key_expires_at;
  s.notice = r->notice;
  s.providers = r->providers;
  s.has_password = r->has_password;
  s.invite_code = r->invite_code;
  s.invites_left = r->invites_left;
  s.terms_version = r->terms_version;
  return s;
}

void announce(const framework::AppHandle& app) {
  SessionGlobals* g = globals();
  if (g == nullptr || !app)
    return;
  LyceoSessionChanged changed{status(*g)};
  if (auto sent = ipc::emit(app, changed); !sent)
    LOG_WARN_WITH(log_target, logging::fields("error", sent.error()),
                  "Lyceo could not announce a session change");
}

void reset_signed_out(Session& r, std::optional<LyceoNotice> notice, bool remembered) {
  r.phase = LyceoPhase::SignedOut;
  r.notice = notice;
  r.remembered = remembered;
  r.has_password = false;
  r.invite_code.reset();
  r.key_expires_at.reset();
  r.terms_version.reset();
  r.default_model.reset();
  r.images.reset();
  r.student_root.reset();
  r.credential.reset();
  r.session_token.reset();
  r.pending_terms.reset();  // the shared token wipes itself when its last holder lets go
  r.invites_left = 0;
  r.models.clear();
  r.catalogue.clear();
  r.latex = false;
  r.citation = false;
  if (r.gateway) {
    r.gateway->revoke();
    r.gateway->replace_token(std::nullopt);
  }
}

std::string log_sign_in_failure(std::string_view error) {
  LOG_WARN_WITH(log_target, logging::fields("error", error), "Lyceo sign-in could not complete");
  return std::string(internal_code);
}

std::expected<SessionCredential, std::string> credential_if_signed_in(const Session& r) {
  const auto no = base::fail(signed_out_code);
  if (!r.credential || r.phase != LyceoPhase::SignedIn || !r.session_token)
    return no;
  if (!r.gateway || r.gateway->is_revoked())
    return no;
  if (!r.student_root || !same_components(*r.student_root, r.credential->root))
    return no;
  if (r.credential->user_id.empty())
    return no;
  if (!(std::chrono::system_clock::now() < r.credential->expires_at) ||
      !(std::chrono::steady_clock::now() < r.credential->deadline))
    return no;
  return *r.credential;
}

std::expected<SessionCredential, std::string> credential() {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return base::fail(unavailable_code);
  auto record = lock_state(*g);
  return credential_if_signed_in(*record);
}

std::expected<void, std::string> current_credential(const SessionCredential& earlier) {
  auto now = credential();
  if (!now || !(*now == earlier))
    return base::fail(signed_out_code);
  return {};
}

std::optional<fs::path> student_data_dir() {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return std::nullopt;
  auto r = lock_state(*g);
  if (r->phase != LyceoPhase::SignedIn || !r->student_root)
    return std::nullopt;
  return *r->student_root / "data";
}

std::expected<SharedSecret, std::string> signed_in_token(SessionGlobals& g) {
  auto r = lock_state(g);
  if (r->phase != LyceoPhase::SignedIn || !r->session_token)
    return base::fail(signed_out_code);
  return r->session_token;
}

std::expected<std::shared_ptr<const lyceo_gateway::account::AccountClient>, std::string>
require_account_client(SessionGlobals& g) {
  if (!g.account_client)
    return base::fail(internal_code);
  return g.account_client;
}

std::optional<AbortHandle> replace_restore_handle(SessionGlobals& g, std::optional<AbortHandle> handle) {
  auto slot = g.restore_slot.lock_ignoring_poison();
  std::optional<AbortHandle> previous = std::move(*slot);
  *slot = std::move(handle);
  return previous;
}

std::expected<void, std::string> cancel_oauth() {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return base::fail(unavailable_code);
  std::function<void()> cancel;
  {
    auto slot = lock_oauth(*g);
    if (*slot)
      cancel = (*slot)->cancel;
  }
  if (cancel)
    cancel();
  return {};
}

namespace {

// The student's folders, or why they could not be made.
std::expected<fs::path, std::string> make_student_dirs(const framework::AppHandle& app,
                                                       std::string_view user_id) {
  auto data_root = app.path().app_local_data_dir();
  if (!data_root)
    return std::unexpected(std::move(data_root.error()));
  fs::path root = lyceo_gateway::engine::student_root(*data_root, user_id);
  // From the data folder down, every folder is made 0700 and reached without a link, so nobody else
  // can put the student's files (or the local service's) somewhere of their choosing.
  const fs::path below = root.lexically_relative(*data_root);
  for (const char* child : {"data", "config", "cache", "state", "tmp"}) {
    if (auto made = base::create_private_dirs_below(*data_root, below / child); !made)
      return std::unexpected(std::move(made.error().message));
  }
  return root;
}

}  // namespace

std::expected<fs::path, std::string> prepare_student_dirs(const framework::AppHandle& app,
                                                          std::string_view user_id) {
  auto root = make_student_dirs(app, user_id);
  if (!root)
    return std::unexpected(log_sign_in_failure(root.error()));
  return root;
}

void expire(const framework::AppHandle& app, SessionGlobals& g, LyceoNotice notice) {
  if (g.options.stores.delete_remembered)
    g.options.stores.delete_remembered(app);
  {
    auto r = lock_state(g);
    if (r->phase == LyceoPhase::SignedIn)
      r->phase = LyceoPhase::Expired;
    r->remembered = false;
    r->has_password = false;
    r->invite_code.reset();
    r->invites_left = 0;
    r->session_token.reset();
    r->credential.reset();
  }
  if (g.options.stores.save_notice)
    g.options.stores.save_notice(app, notice);
  announce(app);
}

runtime::Task<void> sign_out_in_background(
    std::shared_ptr<const lyceo_gateway::account::AccountClient> client, SharedSecret token,
    std::chrono::milliseconds limit) {
  // The outcome does not matter: a token the service still knows runs out on its own.
  (void)co_await runtime::timeout(limit, lyceo_gateway::account::sign_out(*client, token));
  token.reset();
  client.reset();
}

void spawn_detached(SessionGlobals& g, SharedSecret token) {
  if (!token)
    return;
  runtime::Runtime* rt = runtime_for(g);
  if (!g.account_client || rt == nullptr || rt->is_shut_down())
    return;  // the token is only released
  (void)runtime::spawn(
      *rt, sign_out_in_background(g.account_client, std::move(token), g.options.background_sign_out_limit));
}

void sign_out_at_quit(const framework::AppHandle& app) {
  (void)app;
  SessionGlobals* g = globals();
  if (g == nullptr)
    return;
  SharedSecret token;
  bool remembered = false;
  {
    auto r = lock_state(*g);
    if (r->gateway) {
      r->gateway->revoke();
      r->gateway->replace_token(std::nullopt);
    }
    token = std::move(r->session_token);
    r->session_token.reset();
    remembered = r->remembered;
  }
  if (!token || remembered)
    return;  // a remembered session must stay valid for the next start
  auto web = net::Url::parse(g->options.web_app_origin);
  auto gateway = net::Url::parse(g->options.gateway_origin);
  if (!web || !gateway)
    return;
  if (!lyceo_gateway::account::run_until(*web, *gateway, std::string(lyceo_gateway::account::kUserAgent),
                                         std::move(token), g->options.quit_sign_out_limit,
                                         g->options.account_transport))
    LOG_WARN(log_target, "Lyceo sign-out at quit did not finish in time");
}

std::expected<void, std::string> testing::install_signed_in(const framework::AppHandle& app,
                                                            SignedInStudent student,
                                                            lyceo_gateway::GatewayHandle gateway) {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return base::fail(unavailable_code);
  // A test that cannot sign in is told why, beside the code a page would get.
  auto root = make_student_dirs(app, student.user_id);
  if (!root)
    return std::unexpected(log_sign_in_failure(root.error()) + ": " + root.error());
  auto context = desktop_account::device_context(app);
  if (!context)
    return std::unexpected(log_sign_in_failure(context.error()) + ": " + context.error());
  auto bound = desktop_account::save_credentials(app, context->second);
  if (!bound)
    return std::unexpected(log_sign_in_failure(bound.error()) + ": " + bound.error());
  auto record = lock_state(*g);
  record->phase = LyceoPhase::SignedIn;
  record->notice.reset();
  record->username = student.username;
  record->models = std::move(student.models);
  record->default_model = std::move(student.default_model);
  record->images = std::move(student.images);
  record->catalogue = std::move(student.catalogue);
  record->latex = student.latex;
  record->citation = student.citation;
  gateway.replace_token(student.session_token);
  record->gateway = std::move(gateway);
  record->student_root = *root;
  record->credential = new_credential(student.user_id, *root, student.expires_at);
  record->session_token = lyceo_gateway::make_shared_secret(std::move(student.session_token));
  return {};
}

}  // namespace lyceo::session
