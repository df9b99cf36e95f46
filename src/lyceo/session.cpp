#include "lyceo/session.hpp"

#include <atomic>
#include <mutex>

#include "account/account_state.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"
#include "server/server_state.hpp"

namespace lyceo::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::lyceo::session";

std::atomic<SessionGlobals*> installed{nullptr};

std::string log_sign_in_failure(std::string_view error) {
  LOG_WARN_WITH(kTarget, logging::fields("error", error), "Lyceo sign-in could not complete");
  return std::string(internal_code);
}

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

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

void install_state() {
  static std::once_flag once;
  std::call_once(once, [] { installed.store(new SessionGlobals(), std::memory_order_release); });
}

SessionGlobals* globals() {
  return installed.load(std::memory_order_acquire);
}

base::Mutex<Session>::Guard lock_state(SessionGlobals& g) {
  return g.session.lock_ignoring_poison();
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

void reset_signed_out(Session& r, std::optional<LyceoNotice> notice, bool remembered) {
  r.phase = LyceoPhase::SignedOut;
  r.notice = notice;
  r.remembered = remembered;
  r.has_password = false;
  r.default_model.reset();
  r.images.reset();
  r.student_root.reset();
  r.credential.reset();
  r.session_token.reset();
  r.models.clear();
  r.catalogue.clear();
  r.latex = false;
  r.citation = false;
  if (r.gateway) {
    r.gateway->revoke();
    r.gateway->replace_token(std::nullopt);
  }
}

std::expected<fs::path, std::string> prepare_student_dirs(const framework::AppHandle& app,
                                                          std::string_view user_id) {
  auto base = app.path().app_local_data_dir();
  if (!base)
    return std::unexpected(log_sign_in_failure(base.error()));
  fs::path root = lyceo_gateway::engine::student_root(*base, user_id);
  for (const char* child : {"data", "config", "cache", "state", "tmp"}) {
    std::error_code ec;
    fs::create_directories(root / child, ec);
    if (ec)
      return std::unexpected(log_sign_in_failure(ec.message()));
  }
  return root;
}

std::expected<void, std::string> install_session(const framework::AppHandle& app, SignedInStudent student,
                                                 lyceo_gateway::GatewayHandle gateway) {
  SessionGlobals* g = globals();
  if (g == nullptr)
    return base::fail(unavailable_code);
  if (app.try_state<server::ServerState>() != nullptr)
    return base::fail(restart_required_code);
  auto root = prepare_student_dirs(app, student.user_id);
  if (!root)
    return std::unexpected(root.error());
  auto context = desktop_account::device_context(app);
  if (!context)
    return std::unexpected(log_sign_in_failure(context.error()));
  {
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
    record->gateway = std::move(gateway);
    record->student_root = *root;
    record->credential = new_credential(student.user_id, *root, student.expires_at);
    record->session_token = std::make_shared<const base::Secret>(std::move(student.session_token));
  }
  if (auto bound = desktop_account::save_credentials(app, context->second); !bound) {
    auto record = lock_state(*g);
    reset_signed_out(*record, std::nullopt, false);
    return std::unexpected(log_sign_in_failure(bound.error()));
  }
  return {};
}

}  // namespace lyceo::session
