#include "lyceo/session_install.hpp"

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "gateway/provider_store.hpp"
#include "local_service/server_state.hpp"
#include "logging/logging.hpp"
#include "lyceo/own_providers.hpp"
#include "lyceo/session_gateway.hpp"

namespace lyceo::session {

namespace {

bool server_registered(const framework::AppHandle& app) {
  return app.try_state<server::ServerState>() != nullptr;
}

bool generation_moved(const SessionGlobals& g, std::optional<std::uint64_t> expected) {
  return expected && *expected != g.restore_generation.load(std::memory_order_acquire);
}

// Held, not borrowed: the install awaits between the hooks, and a quit clears the application's
// states meanwhile.
std::shared_ptr<const InstallHooks> hooks_of(const framework::AppHandle& app) {
  return app.try_state<InstallHooks>();
}

// What the install has done so far that a roll-back must undo.
struct Progress {
  std::optional<std::string> bound_key;  // the binding key of the sign-in this install bound
  std::string device_id;
  bool handed_over = false;  // the hand-over ran, so the sign-in window may be closed
};

// Takes the sign-in bound by this install back, unless another change came in between.
void unbind(const framework::AppHandle& app, const std::string& bound_key, std::string device_id) {
  auto transition = desktop_account::hold_transition();
  if (!transition)
    return;
  auto held = desktop_account::state();
  if (!held || !desktop_account::detail::accepts(**held, bound_key))
    return;
  if (auto undone = desktop_account::save_native_credentials(**held, false, std::move(device_id), app);
      !undone)
    LOG_WARN_WITH(log_target, logging::fields("error", undone.error()),
                  "Lyceo could not undo the account binding of a failed sign-in");
}

runtime::Task<std::string> roll_back(framework::AppHandle app, SessionGlobals& g, SharedSecret token,
                                     Progress progress, std::string code) {
  {
    auto r = lock_state(g);
    reset_signed_out(*r, std::nullopt, false);
  }
  if (progress.bound_key) {
    // The account locks may be held across requests elsewhere: never wait for them on a worker.
    // GCC 12 mishandles a lambda with captures built inside a co_await expression: name it first.
    auto undo = [app, key = *progress.bound_key, device = std::move(progress.device_id)]() mutable {
      unbind(app, key, std::move(device));
    };
    (void)co_await runtime::spawn_blocking(std::move(undo));
  }
  if (g.options.stores.delete_remembered)
    g.options.stores.delete_remembered(app);
  spawn_detached(g, std::move(token));
  if (progress.handed_over) {
    if (const auto hooks = hooks_of(app); hooks && hooks->reopen_sign_in)
      hooks->reopen_sign_in(app);
  }
  announce(app);
  co_return code;
}

// The steps; a failure answers its code, and the caller rolls back.
runtime::Task<std::expected<void, std::string>> install_steps(
    framework::AppHandle app, SessionGlobals& g, SharedSecret token,
    lyceo_gateway::DesktopCredential credential, std::string username, bool remember,
    std::optional<std::uint64_t> expected_generation, Progress& progress) {
  const std::string key_expires_at = key_expiry_text(credential.expires_at);

  // The gateway: re-key the running one, or start it with this credential.
  bool have_gateway = false;
  {
    auto r = lock_state(g);
    if (r->gateway) {
      r->gateway->install(credential);
      r->gateway->replace_token(token ? std::optional<base::Secret>(*token) : std::nullopt);
      have_gateway = true;
    }
  }
  if (!have_gateway) {
    auto started = start_gateway(app, g, credential);
    if (!started) {
      // Like any later failure: the caller's phase must not stay signingIn or restoring.
      co_return std::unexpected(log_sign_in_failure(started.error()));
    }
    started->replace_token(token ? std::optional<base::Secret>(*token) : std::nullopt);
    auto r = lock_state(g);
    r->gateway = std::move(*started);
  }

  auto root = prepare_student_dirs(app, credential.user_id);
  if (!root)
    co_return std::unexpected(root.error());
  // The student's own providers: a store that cannot be prepared leaves the sign-in usable with the
  // edition's own models.
  if (auto prepared = lyceo_gateway::providers::prepare(
          lyceo_gateway::providers::StorePaths::for_student(*root, provider_tag));
      !prepared) {
    LOG_WARN_WITH(log_target, logging::fields("code", error_code(prepared.error())),
                  "Lyceo could not prepare the student's own providers");
  }

  bool remembered = false;
  if (remember && token && g.options.stores.store_remembered)
    remembered = g.options.stores.store_remembered(app, username, *token);
  if (!remembered && g.options.stores.delete_remembered)
    g.options.stores.delete_remembered(app);
  if (g.options.stores.save_username)
    g.options.stores.save_username(app, std::nullopt);

  if (server_registered(app))
    co_return std::unexpected(std::string(restart_required_code));
  if (generation_moved(g, expected_generation))
    co_return std::unexpected(std::string(signed_out_code));

  // The account binding, on the blocking pool: the account locks may be held across requests.
  struct Bound {
    std::expected<std::pair<std::string, std::string>, std::string> context;
    std::expected<std::string, std::string> key = std::unexpected(std::string());
  };
  auto bind = [app] {
    Bound out{desktop_account::device_context(app)};
    if (out.context)
      out.key = desktop_account::save_credentials(app, out.context->second);
    return out;
  };
  auto bound = co_await runtime::spawn_blocking(std::move(bind));
  if (!bound)
    co_return std::unexpected(log_sign_in_failure(bound.error().message));
  if (!bound->context)
    co_return std::unexpected(log_sign_in_failure(bound->context.error()));
  progress.device_id = bound->context->first;
  if (!bound->key) {
    std::string code =
        server_registered(app) ? std::string(restart_required_code) : log_sign_in_failure(bound->key.error());
    co_return std::unexpected(std::move(code));
  }
  progress.bound_key = *bound->key;

  // Published only now that nothing but the hand-over can refuse it: the hand-over opens the start-up
  // gate, after which the local service's launch reads the signed-in credential.
  {
    auto r = lock_state(g);
    if (generation_moved(g, expected_generation))
      co_return std::unexpected(std::string(signed_out_code));
    r->session_token = token;
    r->credential = new_credential(credential.user_id, *root, credential.session_expires_at);
    r->student_root = *root;
    r->default_model = credential.default_model;
    r->images = credential.image_models;
    r->catalogue = credential.catalog;
    r->latex = credential.latex_enabled;
    r->citation = credential.citation_enabled;
    r->phase = LyceoPhase::SignedIn;
    r->username = username;
    r->models = credential.models;
    r->key_expires_at = key_expires_at;
    r->remembered = remembered;
    r->notice.reset();
    r->has_password = credential.has_password;
    r->invite_code = credential.invite_code;
    r->invites_left = credential.invites_left;
  }

  const auto hooks = hooks_of(app);
  if (hooks != nullptr && hooks->hand_over) {
    progress.handed_over = true;
    // The blocking jobs take their own copy of the hook: they may outlive this task at shutdown.
    auto hand_over = [app, hook = hooks->hand_over, key = *progress.bound_key,
                      expected_generation]() -> std::expected<void, std::string> {
      return desktop_account::with_current_account(key, [&] { return hook(app, key, expected_generation); });
    };
    auto handed = co_await runtime::spawn_blocking(std::move(hand_over));
    if (!handed)
      co_return std::unexpected(log_sign_in_failure(handed.error().message));
    if (!*handed) {
      std::string code = handed->error() == signed_out_code ? std::string(signed_out_code)
                                                            : log_sign_in_failure(handed->error());
      co_return std::unexpected(std::move(code));
    }
  }

  if (hooks != nullptr && hooks->enable_recovery) {
    auto key = *progress.bound_key;
    auto enable = [app, hook = hooks->enable_recovery, key] { return hook(app, key); };
    auto enabled = co_await runtime::spawn_blocking(std::move(enable));
    std::optional<std::string> error;
    if (!enabled)
      error = enabled.error().message;
    else if (!*enabled)
      error = enabled->error();
    if (error)
      LOG_WARN_WITH(log_target, logging::fields("error", *error),
                    "Lyceo could not enable local service recovery");
  }
  if (hooks != nullptr && hooks->restore_history) {
    if (auto restored = co_await hooks->restore_history(app); !restored)
      LOG_WARN_WITH(log_target, logging::fields("error", restored.error()),
                    "Lyceo could not restore this student's computer history");
  }
  co_return std::expected<void, std::string>();
}

}  // namespace

runtime::Task<std::expected<void, std::string>> install_session(
    framework::AppHandle app, SessionGlobals& g, SharedSecret token,
    lyceo_gateway::DesktopCredential credential, std::string username, bool remember,
    std::optional<std::uint64_t> expected_generation) {
  if (generation_moved(g, expected_generation))
    co_return base::fail(signed_out_code);  // the restore was forgotten: nothing happens
  Progress progress;
  auto done = co_await install_steps(app, g, token, std::move(credential), std::move(username), remember,
                                     expected_generation, progress);
  if (!done) {
    std::string code =
        co_await roll_back(app, g, std::move(token), std::move(progress), std::move(done.error()));
    co_return std::unexpected(std::move(code));
  }
  announce(app);
  co_return std::expected<void, std::string>();
}

}  // namespace lyceo::session
