#include "shell/account_startup.hpp"

#include "account/account_state.hpp"
#include "account/device_authority.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "plugins/store.hpp"
#include "recovery/recovery_states.hpp"

namespace desktop_account {

namespace {
constexpr std::string_view kTarget = "verizorodar_uva::desktop_account";
}

void clear_stored_session(const framework::AppHandle& app) {
  if (auto store = open_account_store(app); !store) {
    LOG_WARN(kTarget, "Lyceo could not open the account store to clear a stored session");
  } else {
    (*store)->erase(gateway_token_key);
    if (auto saved = (*store)->save(); !saved)
      LOG_WARN(kTarget, "Lyceo could not save the cleared account store");
  }
  lyceo::session::install_state();
}

void install_client(const framework::AppHandle& app) {
  app.manage(device_authority::RegisteredClient{device_authority::create_production_client()});
  // Both states live as long as the application, so the hook may keep the recovery's address.
  if (auto* recovery = app.try_state<gateway_recovery::Recovery>()) {
    (void)app.manage(SignInBindingHook{[recovery] {
      // A broken lock skips the step: the recovery reports its own state from then on.
      if (auto fields = recovery->fields.lock()) {
        (*fields)->expected.reset();
        ++(*fields)->generation;
      }
    }});
  }
}

}  // namespace desktop_account
