#include "desktop/opener_commands.hpp"

#include <filesystem>
#include <system_error>

#include "desktop/app_path.hpp"
#include "desktop/commands.hpp"
#include "desktop/file_export.hpp"
#include "desktop/inline_commands.hpp"
#include "desktop/opener_list.hpp"
#include "ipc/command_table.hpp"
#include "os/process.hpp"

namespace file_openers {

namespace fs = std::filesystem;
using ipc::AppHandle;
using ipc::Cmd;
using ipc::Fallible;

void install_opener_commands(ipc::CommandTable& table, runtime::Runtime& rt) {
  table.set_body<Cmd::list_openers>(
      [&rt](AppHandle, std::string path) -> runtime::Task<Fallible<std::vector<OpenerApp>>> {
        return list_openers(rt, std::move(path));
      });
  table.set_body<Cmd::resolve_app_path>(
      [](std::string name) -> std::optional<std::string> { return os::windows::resolve_app_path(name); });
  table.set_body<Cmd::copy_file_to>([](AppHandle, std::string from, std::string to) -> Fallible<void> {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return std::unexpected("Failed to copy file: " + os::os_error_text(ec.value()));
    return {};
  });
  table.set_body<Cmd::reveal_path>([](AppHandle app, std::string path) -> Fallible<void> {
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
