#include "account/account_commands.hpp"

#include "account/account_state.hpp"
#include "account/app_store.hpp"
#include "account/commands.hpp"
#include "account/page_guard.hpp"
#include "account/private_storage.hpp"
#include "account/sign_in_browser.hpp"
#include "base/secret.hpp"
#include "config/capabilities.hpp"
#include "ipc/command_table.hpp"
#include "startup/startup_state.hpp"

namespace desktop_account {

namespace {

constexpr std::string_view workspace_choice_window_text =
    "Workspace selection is available only in its local application window";
constexpr std::string_view workspace_choice_signed_out_text = "Sign in before opening a workspace";

// Answers the start-up's pending workspace choice for the account bound now. Wrapper bodies run on the
// thread that delivers the call, so the account gate is taken without waiting: a sign-in that holds it
// across its network requests must not stall every window.
std::expected<void, std::string> choose_private_workspace(const framework::AppHandle& app,
                                                          const ipc::Webview& webview, std::string_view id,
                                                          private_storage_location::Choice choice) {
  auto window = webview.window_label();
  if (webview.label() != config::kSignInWindowLabel || !window || *window != config::kSignInWindowLabel)
    return std::unexpected(std::string(workspace_choice_window_text));
  auto binding = current_binding();
  if (!binding)
    return std::unexpected(std::move(binding.error()));
  if (!*binding)
    return std::unexpected(std::string(workspace_choice_signed_out_text));
  const std::string key = **binding;
  return try_with_current_account(key, [&]() -> std::expected<void, std::string> {
    const auto startup = app.try_state<startup_status::Startup>();
    if (!startup)
      return std::unexpected(std::string("Startup status is unavailable"));
    return startup->answer_workspace_choice(id, key, choice);
  });
}

}  // namespace

void install_account_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::get_device_id>(
      [](ipc::AppHandle app, ipc::Webview webview) -> ipc::Fallible<std::string> {
        if (auto allowed = require_granted_own_page(webview, "get_device_id"); !allowed)
          return std::unexpected(std::move(allowed.error()));
        return get_device_id_command(app);
      });
  table.set_body<ipc::Cmd::save_gateway_token_if_current>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string gateway_token,
         std::string expected_revision) -> ipc::Fallible<void> {
        if (auto allowed = require_granted_own_page(webview, "save_gateway_token_if_current"); !allowed) {
          base::wipe(gateway_token);
          return std::unexpected(std::move(allowed.error()));
        }
        return save_gateway_token_command(app, std::move(gateway_token), expected_revision);
      });

  table.set_body<ipc::Cmd::app_store_remember>(
      [](ipc::AppHandle, std::vector<std::string> paths) -> ipc::Fallible<void> {
        return app_store::remember(paths);
      });
  table.set_body<ipc::Cmd::open_sign_in_browser>(
      [](ipc::AppHandle app, std::string url) -> runtime::Task<ipc::Fallible<void>> {
        return sign_in_browser::open_sign_in_browser(std::move(app), std::move(url));
      });

  // Private storage stays locked on this platform: after their window checks these answer the fixed
  // texts, and none of them opens a dialog or moves the start-up status.
  table.set_body<ipc::Cmd::private_storage_root>(
      [](ipc::Webview webview) -> ipc::Fallible<std::optional<std::string>> {
        auto window = webview.window_label();
        if (!window || *window != webview.label())
          return std::unexpected(std::string(private_storage::root_application_windows_only_text));
        if (auto root = private_storage::root(); root)
          return (*root / "ui").string();
        return std::nullopt;
      });
  table.set_body<ipc::Cmd::choose_private_workspace>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string id,
         private_storage_location::Choice choice) -> ipc::Fallible<void> {
        return choose_private_workspace(app, webview, id, choice);
      });
  table.set_body<ipc::Cmd::private_workspace_options>(
      [](ipc::AppHandle, ipc::Webview webview) -> ipc::Fallible<private_storage::WorkspaceOptions> {
        if (auto allowed = private_storage::require_application_window(webview); !allowed)
          return std::unexpected(std::move(allowed.error()));
        if (auto open = private_storage::require_open_workspace(); !open)
          return std::unexpected(std::move(open.error()));
        return private_storage::WorkspaceOptions{};
      });
  table.set_body<ipc::Cmd::request_private_workspace_choice>(
      [](ipc::AppHandle, ipc::Webview webview) -> runtime::Task<ipc::Fallible<void>> {
        if (auto allowed = private_storage::require_application_window(webview); !allowed)
          co_return ipc::Fallible<void>(std::unexpect, std::move(allowed.error()));
        if (auto open = private_storage::require_open_workspace(); !open)
          co_return ipc::Fallible<void>(std::unexpect, std::move(open.error()));
        co_return ipc::Fallible<void>();
      });
}

}  // namespace desktop_account
