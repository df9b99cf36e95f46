#include "lyceo/sign_in_commands.hpp"

#include <utility>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "config/capabilities.hpp"
#include "gateway/account_input.hpp"
#include "lyceo/commands.hpp"
#include "lyceo/oauth_sign_in.hpp"
#include "lyceo/session.hpp"
#include "lyceo/sign_in.hpp"
#include "lyceo/terms.hpp"

namespace lyceo::commands {

namespace {

using session::SessionGlobals;

std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(session::unavailable_code));
}

bool is_main_label(std::string_view label) {
  return label == "main" || label.starts_with("main-");
}

}  // namespace

std::expected<void, std::string> require_window(const framework::Webview& webview, WindowMode mode) {
  auto window = webview.window_label();
  // A child webview inside an allowed window is not that window's page.
  if (!window || *window != webview.label())
    return unavailable();
  const bool sign_in = *window == config::kSignInWindowLabel;
  const bool main = is_main_label(*window);
  const bool allowed = mode == WindowMode::sign_in ? sign_in
                       : mode == WindowMode::main  ? main
                                                   : sign_in || main;
  if (!allowed)
    return unavailable();
  return {};
}

void install_sign_in_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::lyceo_status>(
      [](ipc::AppHandle, ipc::Webview webview) -> ipc::Fallible<session::LyceoStatus> {
        if (auto allowed = require_window(webview, WindowMode::either); !allowed)
          return std::unexpected(std::move(allowed.error()));
        SessionGlobals* g = session::globals();
        if (g == nullptr)
          return unavailable();
        return session::status(*g);
      });

  table.set_body<ipc::Cmd::lyceo_sign_in>(
      [](ipc::AppHandle app, ipc::Webview webview,
         session::LyceoSignInInput input) -> runtime::Task<ipc::Fallible<void>> {
        // The password is a secret from here on, whichever way the call ends.
        const base::Secret password(std::move(input.password));
        if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
          co_return std::unexpected(std::move(allowed.error()));
        SessionGlobals* g = session::globals();
        if (g == nullptr)
          co_return unavailable();
        co_return co_await session::sign_in_username(std::move(app), *g, std::move(input.username), password,
                                                     input.remember);
      });

  table.set_body<ipc::Cmd::lyceo_sign_in_oauth>(
      [](ipc::AppHandle app, ipc::Webview webview,
         session::LyceoOAuthInput input) -> runtime::Task<ipc::Fallible<void>> {
        if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
          co_return std::unexpected(std::move(allowed.error()));
        SessionGlobals* g = session::globals();
        if (g == nullptr)
          co_return unavailable();
        // Blank counts as no invitation; anything else must be a valid code before the session moves.
        std::optional<std::string> invite;
        if (input.invite && !base::trim(*input.invite).empty()) {
          auto code = lyceo_gateway::account::normalize_invite_code(*input.invite);
          if (!code)
            co_return std::unexpected(session::error_code(code.error()));
          invite = std::move(*code);
        }
        co_return co_await session::sign_in_oauth(std::move(app), *g, input.provider, input.remember,
                                                  std::move(invite));
      });

  table.set_body<ipc::Cmd::lyceo_cancel_oauth>(
      [](ipc::AppHandle, ipc::Webview webview) -> ipc::Fallible<void> {
        if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
          return std::unexpected(std::move(allowed.error()));
        return session::cancel_oauth();
      });

  table.set_body<ipc::Cmd::lyceo_accept_terms>([](ipc::AppHandle app, ipc::Webview webview,
                                                  std::string version) -> runtime::Task<ipc::Fallible<void>> {
    if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    SessionGlobals* g = session::globals();
    if (g == nullptr)
      co_return unavailable();
    co_return co_await session::accept_terms(std::move(app), *g, std::move(version));
  });

  table.set_body<ipc::Cmd::lyceo_decline_terms>(
      [](ipc::AppHandle app, ipc::Webview webview) -> runtime::Task<ipc::Fallible<void>> {
        if (auto allowed = require_window(webview, WindowMode::sign_in); !allowed)
          co_return std::unexpected(std::move(allowed.error()));
        SessionGlobals* g = session::globals();
        if (g == nullptr)
          co_return unavailable();
        co_return session::decline_terms(app, *g);
      });
}

}  // namespace lyceo::commands
