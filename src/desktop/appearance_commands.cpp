#include "desktop/appearance_commands.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/result.hpp"
#include "desktop/commands.hpp"
#include "framework/main_thread_task.hpp"
#include "ipc/command_table.hpp"

namespace appearance {

DockIconState& dock_icon_state() {
  static DockIconState state;
  return state;
}

DockIconStatus current_status() {
  auto& state = dock_icon_state();
  std::lock_guard lock(state.mutex);
  return DockIconStatus{.supported = false, .selected = state.selected, .options = {}, .error = state.error};
}

}  // namespace appearance

namespace material {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool window_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || digits.front() == '0')
    return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return digits.size() < 10 || digits <= "4294967295";
}

MaterialStatus fixed_status(bool requested, MaterialMode mode, std::optional<std::string> error) {
  return MaterialStatus{.supported = false,
                        .requested = requested,
                        .active = false,
                        .reduce_transparency = false,
                        .mode = mode,
                        .error = std::move(error)};
}

using Outcome = std::expected<MaterialStatus, std::string>;

// The job runs the window check again on the main thread, where its answer stands.
runtime::Task<Outcome> on_main_thread(framework::AppHandle app, framework::Webview webview,
                                      std::function<MaterialStatus()> status) {
  auto job = [webview, status]() -> Outcome {
    if (auto ok = require_conversation_window(webview); !ok)
      return std::unexpected(std::move(ok.error()));
    return status();
  };
  auto got = co_await framework::on_main_thread(std::move(app), std::move(job));
  if (!got)
    co_return base::fail(got.error() == framework::MainThreadError::loop_ended ? unavailable_text
                                                                               : ended_text);
  co_return std::move(*got);
}

}  // namespace

bool is_conversation_label(std::string_view label) {
  if (label == "main")
    return true;
  constexpr std::string_view chat = "main-chat-ses_";
  if (label.size() == 40 && label.starts_with(chat))
    return std::all_of(label.begin() + chat.size(), label.end(), ascii_alnum);
  constexpr std::string_view numbered = "main-";
  return label.starts_with(numbered) && window_number(label.substr(numbered.size()));
}

std::expected<void, std::string> require_conversation_window(const framework::Webview& webview) {
  auto url = webview.url();
  if (!url)
    return base::fail(cannot_verify_text);
  auto window = webview.window_label();
  if (!window)
    return base::fail(cannot_verify_text);
  // Only a window's own top-level webview: a child webview inside it shows other content.
  if (!is_conversation_label(webview.label()) || *window != webview.label() ||
      !framework::is_app_origin(*url))
    return base::fail(conversation_only_text);
  return {};
}

}  // namespace material

namespace appearance {

void install_appearance_commands(ipc::CommandTable& table, MainAppGuard guard) {
  auto g = std::make_shared<const MainAppGuard>(std::move(guard));
  table.set_body<ipc::Cmd::dock_icon_status>(
      [g](ipc::AppHandle app, framework::Webview webview) -> runtime::Task<ipc::Fallible<DockIconStatus>> {
        if (!(*g)(webview))
          co_return base::fail(main_window_only_text);
        auto job = [] { return current_status(); };
        auto got = co_await framework::on_main_thread(std::move(app), std::move(job));
        if (!got)
          co_return base::fail(got.error() == framework::MainThreadError::loop_ended
                                   ? service_unavailable_text
                                   : service_stopped_text);
        co_return std::move(*got);
      });
  table.set_body<ipc::Cmd::dock_icon_update>(
      [g](ipc::AppHandle, framework::Webview webview,
          DockIconChoice) -> runtime::Task<ipc::Fallible<DockIconStatus>> {
        if (!(*g)(webview))
          co_return base::fail(main_window_only_text);
        co_return base::fail(macos_only_text);
      });
  table.set_body<ipc::Cmd::sidebar_material_status>(
      [](ipc::AppHandle app,
         framework::Webview webview) -> runtime::Task<ipc::Fallible<material::MaterialStatus>> {
        if (auto ok = material::require_conversation_window(webview); !ok)
          co_return std::unexpected(std::move(ok.error()));
        std::function<material::MaterialStatus()> status = [] {
          return material::fixed_status(false, material::MaterialMode::Light, std::nullopt);
        };
        co_return co_await material::on_main_thread(std::move(app), std::move(webview), std::move(status));
      });
  table.set_body<ipc::Cmd::sidebar_material_update>(
      [](ipc::AppHandle app, framework::Webview webview, bool enabled,
         material::MaterialMode mode) -> runtime::Task<ipc::Fallible<material::MaterialStatus>> {
        if (auto ok = material::require_conversation_window(webview); !ok)
          co_return std::unexpected(std::move(ok.error()));
        // A success whose "error" says why nothing changed; nothing is applied or kept.
        std::function<material::MaterialStatus()> status = [enabled, mode] {
          return material::fixed_status(enabled, mode, std::string(material::macos_only_text));
        };
        co_return co_await material::on_main_thread(std::move(app), std::move(webview), std::move(status));
      });
}

}  // namespace appearance
