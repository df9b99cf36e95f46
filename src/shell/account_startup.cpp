#include "shell/account_startup.hpp"

#include "account/account_state.hpp"
#include "account/device_authority.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "plugins/store.hpp"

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
  app.manage(device_authority::RegisteredClient{});
}

}  // namespace desktop_account
