#include "recovery/webview_marks.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "base/mutex.hpp"
#include "framework/backend.hpp"
#include "ipc/command_table.hpp"
#include "logging/logging.hpp"
#include "recovery/commands.hpp"
#include "server/exit_handling.hpp"
#include "server/quit_flow.hpp"
#include "server/shutdown_state.hpp"

namespace webview_recovery {

namespace {

using Labels = base::Mutex<std::vector<std::string>>;

Labels& reloaded_windows() {
  static Labels labels;
  return labels;
}
Labels& dialog_reloads() {
  static Labels labels;
  return labels;
}

void add_once(Labels& list, const std::string& label) {
  auto labels = list.lock_ignoring_poison();
  if (std::find(labels->begin(), labels->end(), label) == labels->end())
    labels->push_back(label);
}

bool remove(Labels& list, const std::string& label) {
  auto labels = list.lock_ignoring_poison();
  auto it = std::find(labels->begin(), labels->end(), label);
  if (it == labels->end())
    return false;
  labels->erase(it);
  return true;
}

}  // namespace

void mark_reloaded(const std::string& label) {
  add_once(reloaded_windows(), label);
}
bool take_mark(const std::string& label) {
  return remove(reloaded_windows(), label);
}
void hand_off_dialog_reload(const std::string& label) {
  add_once(dialog_reloads(), label);
}
bool take_dialog_reload(const std::string& label) {
  return remove(dialog_reloads(), label);
}
void forget_marks_for_tests() {
  reloaded_windows().lock_ignoring_poison()->clear();
  dialog_reloads().lock_ignoring_poison()->clear();
}

void reload_from_dialog(const framework::Webview& webview) {
  const std::string& label = webview.label();
  hand_off_dialog_reload(label);
  mark_reloaded(label);
  if (auto reloaded = webview.reload(); !reloaded) {
    (void)take_mark(label);
    LOG_ERROR_WITH(kTarget, logging::fields("error", reloaded.error()),
                   "webview-recovery: dialog reload failed");
  }
}

void quit_from_dialog(const framework::AppHandle& app, const std::string& label) {
  // The queue's own operation appends under its lock, then asks for the exit with the lock released.
  request_exit_for_window(app, label);
}

void on_dialog_answer(const framework::Json& answer, const framework::Webview& webview,
                      const framework::AppHandle& app) {
  if (task_shutdown::accepted(answer, reload_button))
    reload_from_dialog(webview);
  else
    quit_from_dialog(app, webview.label());
}

void show_native_recovery_page(const framework::AppHandle& app, const OpenSignInWindow& open_sign_in) {
  auto shown = open_sign_in
                   ? open_sign_in(app)
                   : std::expected<void, std::string>(std::unexpected("no sign-in window is available"));
  if (shown)
    return;
  LOG_ERROR_WITH(kWindowsTarget, logging::fields("error", shown.error()),
                 "Could not show the native recovery page");
  framework::DialogRequest request;
  request.kind = "message";
  request.title = "Brevaro Lyceo";
  request.message =
      "Brevaro could not restore its window. Your saved files have been preserved. Please restart the app.";
  request.options = boost::json::object{{"kind", "info"}};
  framework::DialogAnswer ignored = [](framework::Json) {};
  if (const auto& hook = task_shutdown::quit_hooks(app).show_dialog)
    hook(app, request, std::move(ignored));
  else
    app.backend().show_dialog(request, std::move(ignored));
}

bool take_webview_recovery_report(const framework::Webview& caller) {
  return take_mark(caller.label());
}

void install_webview_recovery_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::take_webview_recovery_report>(
      [](ipc::Webview caller) { return take_webview_recovery_report(caller); });
}

}  // namespace webview_recovery
