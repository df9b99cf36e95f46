#pragma once
// Private storage: a per-account root under which a private workspace would keep the local
// service's data, so that two accounts on one machine never share them. This platform opens no
// private workspace: storage stays locked for the whole run and every question about it gets its
// fixed answer. Also the private local workspace's options, the result of `private_workspace_options`.

#include <boost/describe/class.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/wire.hpp"

namespace framework {
class AppHandle;
class Webview;
}  // namespace framework

namespace private_storage {

struct WorkspaceOptions {
  bool previous_available = false;  // a previous local workspace of the signed-in account exists
};
BOOST_DESCRIBE_STRUCT(WorkspaceOptions, (), (previous_available))
constexpr wire::Record wire_traits(const WorkspaceOptions*) {
  return {.name = "WorkspaceOptions",
          .module = "verizorodar_uva::private_storage",
          .rename_all = base::CaseRule::camel};
}

inline constexpr std::string_view locked_text = "Private storage is locked";
inline constexpr std::string_view application_windows_only_text =
    "Local workspace settings are available only in application windows";
inline constexpr std::string_view root_application_windows_only_text =
    "Private storage is available only to application windows";

// Whether private storage is locked. Nothing on this platform unlocks it.
bool is_locked();

// Whether a private account's storage root is open. Private storage stays locked on this platform,
// so no root is ever set; a sign-in checks it before binding a new account.
bool root_is_set();

// The current account's private root: while locked, "Private storage is locked", also for a
// signed-in and verified account.
std::expected<std::filesystem::path, std::string> root();

// What a step that needs an open private workspace gets: never success; while locked the error of
// `root()`.
std::expected<void, std::string> require_open_workspace();

// The private store's owner that the hand-over of a verified account to the workbench passes on
// (account id, binding key): none while locked.
struct Owner {
  std::string account;
  std::string binding;
};
std::expected<std::optional<Owner>, std::string> owner_for_handoff();

// The current account binding for a step on the blocking pool: `desktop_account::current_binding`
// as read, its error unchanged (nothing more is checked while storage is locked).
std::expected<std::optional<std::string>, std::string> check_in_blocking_task();

// Whether a legacy import into private storage is pending. Never while locked.
bool legacy_import_pending();

// The local service's environment inside a private workspace: while locked, "Private storage is
// locked" (the local-service launch does not ask for it on this platform).
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> sidecar_environment();

// Whether `webview` is an application window's own webview: its label equals its window's label and
// that label is "main" or begins with "main-" ("main-" itself included). Otherwise "Local workspace
// settings are available only in application windows".
std::expected<void, std::string> require_application_window(const framework::Webview& webview);
bool is_application_window(std::string_view webview_label, std::string_view window_label);

// Locks private storage before a workspace closes. Already locked here: success at once, no window
// is closed and nothing is saved.
std::expected<void, std::string> lock(const framework::AppHandle& app);

}  // namespace private_storage

namespace private_storage_location {

// Whether the local service's database file "vuvuver/zuduvodazad.db" exists under its data directory:
// the signed-in student's own when one is given, else the user's data folder (XDG_DATA_HOME when set,
// absolute and not empty, else ~/.local/share). True also when no location is known, so that the
// start-up waits as for an existing database. The student's directory comes from the session, which
// stands above this module, so the caller passes it in.
bool sidecar_database_exists(const std::optional<std::filesystem::path>& student_data_dir);

}  // namespace private_storage_location
