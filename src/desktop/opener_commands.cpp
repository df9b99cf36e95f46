#include "desktop/opener_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop/app_path.hpp"
#include "desktop/commands.hpp"
#include "desktop/file_export.hpp"
#include "desktop/inline_commands.hpp"
#include "desktop/opener_list.hpp"
#include "ipc/command_table.hpp"
#include "os/process.hpp"
#include "plugins/dialog.hpp"

namespace file_openers {

namespace fs = std::filesystem;
using inline_commands::has_nul;
using inline_commands::kNulInPathText;
using ipc::AppHandle;
using ipc::Cmd;
using ipc::Fallible;

namespace {

// The folders the program keeps its own files in: its data (the account store and every student's
// folders among them), configuration, cache, state, logs and runtime files. Links in them are resolved,
// as they are in the path they are compared with.
std::vector<fs::path> own_folders(const framework::AppHandle& app) {
  const framework::PathResolver& paths = app.path();
  std::vector<fs::path> out;
  auto add = [&](const std::expected<fs::path, std::string>& folder) {
    if (!folder)
      return;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(*folder, ec);
    out.push_back(ec ? folder->lexically_normal() : resolved);
  };
  add(paths.app_data_dir());
  add(paths.app_local_data_dir());
  add(paths.app_config_dir());
  add(paths.app_cache_dir());
  if (auto logs = paths.app_log_dir()) {
    add(*logs);
    add(logs->parent_path());  // the state folder the logs sit in
  }
  if (auto rt = paths.runtime_dir())
    add(*rt / paths.identifier());
  return out;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

runtime::Task<Fallible<std::vector<OpenerApp>>> refused_lookup() {
  co_return std::unexpected(std::string(kNulInPathText));
}

}  // namespace

std::expected<void, std::string> copy_file_to(const framework::AppHandle& app, std::string_view from,
                                              std::string_view to) {
  auto fail = [](std::string_view why) {
    return std::unexpected("Failed to copy file: " + std::string(why));
  };
  if (has_nul(from) || has_nul(to))
    return fail(kNulInPathText);
  // A page names both paths; only the destination the user picked in a save dialog is its to write.
  if (!plugins::dialog::chosen_for_saving(app, to))
    return fail(kNotChosenText);
  std::error_code ec;
  const fs::path source = fs::canonical(fs::path(from), ec);
  if (ec)
    return fail(os::os_error_text(ec.value()));
  if (!fs::is_regular_file(fs::status(source, ec)))
    return fail(kNotRegularText);
  for (const fs::path& folder : own_folders(app))
    if (is_within(source, folder))
      return fail(kOwnFileText);
  fs::copy_file(source, fs::path(to), fs::copy_options::overwrite_existing, ec);
  if (ec)
    return fail(os::os_error_text(ec.value()));
  return {};
}

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt) {
  table.set_body<Cmd::list_openers>(
      [&rt](AppHandle, std::string path) -> runtime::Task<Fallible<std::vector<OpenerApp>>> {
        if (has_nul(path))
          return refused_lookup();
        return list_openers(rt, std::move(path));
      });
  table.set_body<Cmd::resolve_app_path>(
      [](std::string name) -> std::optional<std::string> { return os::windows::resolve_app_path(name); });
  table.set_body<Cmd::copy_file_to>([](AppHandle app, std::string from, std::string to) -> Fallible<void> {
    return copy_file_to(app, from, to);
  });
  table.set_body<Cmd::reveal_path>([](AppHandle app, std::string path) -> Fallible<void> {
    if (has_nul(path))
      return std::unexpected("Failed to reveal path: " + std::string(kNulInPathText));
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec)
      return std::unexpected("Cannot find the file: " + os::os_error_text(ec.value()));
    // No file manager here can select an item, so its folder is opened.
    const fs::path folder = fs::is_directory(canonical, ec) ? canonical : canonical.parent_path();
    if (auto shown = inline_commands::open_with_default(app, folder, std::nullopt); !shown)
      return std::unexpected("Failed to reveal path: " + shown.error());
    return {};
  });
  // No display-backend preference exists on this platform: nothing is read or kept.
  table.set_body<Cmd::get_display_backend>(
      []() -> std::optional<LinuxDisplayBackend> { return std::nullopt; });
  table.set_body<Cmd::set_display_backend>(
      [](AppHandle, LinuxDisplayBackend) -> Fallible<void> { return {}; });
  file_export::install_export_commands(table);
}

}  // namespace file_openers
