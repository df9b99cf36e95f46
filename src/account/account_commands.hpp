#pragma once
// The desktop account's own command bodies. `get_device_id` and `save_gateway_token_if_current` are
// synchronous and run on the calling main thread, so neither waits for the account's transition
// lock: while another holder has it they answer that the account is being updated. Both answer only
// their granted windows' own pages (account/page_guard.hpp). Beside them: `open_sign_in_browser`,
// `app_store_remember` and the private workspace commands, which answer fixed texts on this platform.

namespace ipc {
class CommandTable;
}

namespace desktop_account {

void install_account_commands(ipc::CommandTable& table);

}  // namespace desktop_account
