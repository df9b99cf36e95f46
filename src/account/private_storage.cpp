#include "account/private_storage.hpp"

#include <system_error>

#include "account/account_state.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace private_storage {

namespace {
std::unexpected<std::string> locked() {
  return std::unexpected(std::string(locked_text));
}
}  // namespace

// No private workspace is ever opened on this platform: the record stays empty and the lock state
// locked for the whole run, so only the locked answers are built.
bool is_locked() {
  return true;
}

bool root_is_set() {
  return false;
}

std::expected<std::filesystem::path, std::string> root() {
  return locked();
}

std::expected<void, std::string> require_open_workspace() {
  auto r = root();
  if (!r)
    return std::unexpected(std::move(r.error()));
  return locked();
}

std::expected<std::optional<Owner>, std::string> owner_for_handoff() {
  return std::optional<Owner>();
}

std::expected<std::optional<std::string>, std::string> check_in_blocking_task() {
  return desktop_account::current_binding();
}

bool legacy_import_pending() {
  return false;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> sidecar_environment() {
  auto r = root();
  if (!r)
    return std::unexpected(std::move(r.error()));
  return locked();
}

bool is_application_window(std::string_view webview_label, std::string_view window_label) {
  return webview_label == window_label && (window_label == "main" || window_label.starts_with("main-"));
}

std::expected<void, std::string> require_application_window(const framework::Webview& webview) {
  auto window = webview.window_label();
  if (!window || !is_application_window(webview.label(), *window))
    return std::unexpected(std::string(application_windows_only_text));
  return {};
}

std::expected<void, std::string> lock(const framework::AppHandle&) {
  return {};
}

}  // namespace private_storage

namespace private_storage_location {

bool sidecar_database_exists(const std::optional<std::filesystem::path>& student_data_dir) {
  std::filesystem::path data;
  if (student_data_dir && !student_data_dir->empty()) {
    data = *student_data_dir;
  } else if (auto base = framework::PathResolver(std::string()).base(framework::BaseDirectory::data)) {
    // The service keeps its files beside ours, not under our identifier: the resolver's base folder
    // rather than the application's.
    data = *base;
  } else {
    return true;
  }
  // A file whose metadata cannot be read counts as missing.
  std::error_code ec;
  return std::filesystem::exists(data / "vuvuver" / "zuduvodazad.db", ec);
}

}  // namespace private_storage_location
