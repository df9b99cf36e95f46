#include "shell/account_startup.hpp"

#include <cstdlib>

#include "account/account_state.hpp"
#include "account/device_authority.hpp"
#include "config/capabilities.hpp"
#include "history/history_lifecycle.hpp"
#include "logging/logging.hpp"
#include "lyceo/keychain.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_settings.hpp"
#include "net/development_hosts.hpp"
#include "os/credential_store.hpp"
#include "plugins/store.hpp"
#include "recovery/recovery_states.hpp"
#include "recovery/service_enable.hpp"
#include "shell/sign_in_windows.hpp"

namespace desktop_account {

namespace {
constexpr std::string_view kTarget = "verizorodar_uva::desktop_account";

// The process's credential store, chosen once before the session manager first reads the remembered
// session: the desktop's Secret Service where it answers, else owner-only files in
// "<configuration folder>/credentials". Without a configuration folder only the Secret Service can
// serve; when it cannot either, every remembered-session call finds the store unavailable.
// Whether the online services are stand-ins: this build honours the development host mappings and
// the environment maps hosts.
bool online_services_are_stand_ins() {
  if (!net::development_hosts_enabled())
    return false;
  const char* hosts = std::getenv(net::kDevHostsVariable);
  if (hosts == nullptr || *hosts == '\0')
    return false;
  const auto mappings = net::parse_development_hosts(hosts);
  return mappings && !mappings->empty();
}

void configure_credential_store(const framework::AppHandle& app) {
  auto config_dir = app.path().app_config_dir();
  // A run against stand-ins remembers a stand-in's session. In the desktop's keyring it would take the
  // place of the installed program's entry (both go by the same name) and outlive the run's folders,
  // where the only account service that knows it keeps its state: the run keeps it in its own folder.
  if (config_dir && online_services_are_stand_ins()) {
    LOG_INFO_WITH(kTarget, logging::fields("kind", "files"),
                  "Credentials of this run with stand-in online services stay in its own folder");
    os::credentials::set_default_store(os::credentials::file_store(*config_dir / "credentials"));
    return;
  }
  if (config_dir) {
    os::credentials::configure_default_store(*config_dir / "credentials");
    return;
  }
  if (auto service = os::credentials::secret_service_store()) {
    os::credentials::set_default_store(std::move(*service));
    return;
  }
  LOG_WARN_WITH(kTarget, logging::fields("error", config_dir.error()),
                "Lyceo has no configuration folder for its credential store");
}
}  // namespace

void clear_stored_session(const framework::AppHandle& app) {
  if (auto store = open_account_store(app); !store) {
    LOG_WARN(kTarget, "Lyceo could not open the account store to clear a stored session");
  } else {
    // A store that held no token is left as it was: every start would otherwise rewrite and sync
    // an unchanged file before the sign-in window can answer.
    if ((*store)->erase(gateway_token_key) || (*store)->dirty()) {
      if (auto saved = (*store)->save(); !saved)
        LOG_WARN(kTarget, "Lyceo could not save the cleared account store");
    }
  }
  lyceo::session::SessionOptions options;
  options.stores.load_settings = [](const framework::AppHandle& handle) {
    auto last = lyceo::settings::load(handle);
    return lyceo::session::SessionStores::Settings{last.notice, std::move(last.username)};
  };
  options.stores.save_notice = &lyceo::settings::save_notice;
  options.stores.save_username = &lyceo::settings::save_username;
  options.stores.store_remembered = [](const framework::AppHandle& handle, const std::string& username,
                                       const base::Secret& token) {
    return lyceo::keychain::store_session(lyceo::keychain::service_name(handle), username, token);
  };
  options.stores.delete_remembered = [](const framework::AppHandle& handle) {
    lyceo::keychain::delete_session(lyceo::keychain::service_name(handle));
  };
  options.stores.load_remembered = [](const framework::AppHandle& handle) {
    return lyceo::keychain::load_session(lyceo::keychain::service_name(handle));
  };
  configure_credential_store(app);
  // Before the session first reads it: a session remembered while the other kind of store served.
  lyceo::keychain::adopt_session(lyceo::keychain::service_name(app));
  lyceo::session::install_state(app, std::move(options));
}

void install_client(const framework::AppHandle& app) {
  app.manage(device_authority::RegisteredClient{device_authority::create_production_client()});
  // Both states live as long as the application, so the hook may keep the recovery's address.
  if (const auto recovery = app.try_state<gateway_recovery::Recovery>()) {
    (void)app.manage(SignInBindingHook{[recovery] { gateway_recovery::clear_expected_account(*recovery); }});
  }
}

}  // namespace desktop_account

namespace shell {

lyceo::session::InstallHooks session_install_hooks() {
  lyceo::session::InstallHooks hooks;
  hooks.hand_over = [](const framework::AppHandle& app, const std::string& key,
                       std::optional<std::uint64_t> expected_restore_generation) {
    return desktop_account::complete_sign_in_within_gate(app, key, expected_restore_generation);
  };
  hooks.reopen_sign_in = [](const framework::AppHandle& app) {
    // Only a window replaced after initialisation needs it; before, the start-up task decides.
    if (app.get_window(std::string(config::kSignInWindowLabel)))
      return;
    if (auto opened = desktop_account::open_sign_in_window(app); !opened)
      LOG_WARN_WITH("verizorodar_uva::lyceo::session", logging::fields("error", opened.error()),
                    "Lyceo could not reopen the sign-in window");
  };
  hooks.enable_recovery = [](const framework::AppHandle& app, const std::string& key) {
    return service_recovery::enable_for_account(app, key);
  };
  hooks.restore_history = [](framework::AppHandle app) -> runtime::Task<std::expected<void, std::string>> {
    // Held while the restore runs: the install calls this after its waits, when a quit may clear the
    // application's states at the same time.
    const auto lifecycle = app.try_state<computer_history::HistoryLifecycle>();
    if (lifecycle == nullptr)
      co_return std::expected<void, std::string>();
    co_return co_await computer_history::restore_collection(app, *lifecycle);
  };
  return hooks;
}

}  // namespace shell
