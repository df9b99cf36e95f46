#pragma once
// Commands of the desktop integration.

#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "desktop/appearance.hpp"
#include "desktop/file_openers.hpp"
#include "desktop/material.hpp"
#include "desktop/mcp_app.hpp"
#include "desktop/menu_bar.hpp"
#include "desktop/platform_choices.hpp"
#include "ipc/declare.hpp"

// Managed states the declarations inject; their owners define them and install the bodies.
namespace mcp_app {
struct Sandbox;  // the tool interfaces stored for the "mcp-app" scheme
}

namespace ipc {

LYCEO_IPC_DECL(mcp_app_sandbox_create, "",
               Fallible<std::string>(std::shared_ptr<mcp_app::Sandbox>, std::string,
                                     std::optional<mcp_app::Policy>),
               "state", "html", "csp");
LYCEO_IPC_DECL(mcp_app_sandbox_close, "", void(std::shared_ptr<mcp_app::Sandbox>, std::string), "state",
               "token");
LYCEO_IPC_DECL(reveal_main_window,
               " Called by the frontend right after its first painted frame so the main\n"
               " window is revealed with content already on screen (no launch white flash).",
               void(AppHandle), "app");
LYCEO_IPC_DECL(get_display_backend, "", std::optional<LinuxDisplayBackend>());
LYCEO_IPC_DECL(set_display_backend, "", Fallible<void>(AppHandle, LinuxDisplayBackend), "_app", "_backend");
LYCEO_IPC_DECL(parse_markdown_command, "", Fallible<std::string>(std::string), "markdown");
LYCEO_IPC_DECL(check_app_exists, "", bool(std::string), "app_name");
LYCEO_IPC_DECL(wsl_path, "", Fallible<std::string>(std::string, std::optional<WslPathMode>), "path", "mode");
LYCEO_IPC_DECL(resolve_app_path, "", std::optional<std::string>(std::string), "app_name");
LYCEO_IPC_DECL(open_path, "", Fallible<void>(AppHandle, std::string, std::optional<std::string>), "_app",
               "path", "app_name");
LYCEO_IPC_DECL(reveal_path, " Reveal a file in the system file manager (Finder/Explorer).",
               Fallible<void>(AppHandle, std::string), "app", "path");
LYCEO_IPC_DECL(
    list_openers,
    " Lists the applications for the Open menu; the lookup and the icon decoding stay off the UI thread.",
    Fallible<std::vector<file_openers::OpenerApp>>(AppHandle, std::string), "app", "path");
LYCEO_IPC_DECL(copy_file_to, " Copy a file to a destination chosen by the user (\"Save as…\").",
               Fallible<void>(AppHandle, std::string, std::string), "app", "from", "to");
LYCEO_IPC_DECL(save_conversation,
               " Keep exports local even when the conversation belongs to a remote server.\n"
               " The destination comes exclusively from the native save dialog.",
               Fallible<bool>(AppHandle, Webview, std::string, std::string), "app", "webview", "filename",
               "content");
LYCEO_IPC_DECL(save_image, " A remote browser cannot choose a destination or invoke this chat-only export.",
               Fallible<bool>(AppHandle, Webview, std::string, std::string), "app", "webview", "filename",
               "data");
LYCEO_IPC_DECL(dock_icon_status, "", Fallible<appearance::DockIconStatus>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(dock_icon_update, "",
               Fallible<appearance::DockIconStatus>(AppHandle, Webview, appearance::DockIconChoice), "app",
               "webview", "choice");
LYCEO_IPC_DECL(sidebar_material_status, "", Fallible<material::MaterialStatus>(AppHandle, Webview), "app",
               "webview");
LYCEO_IPC_DECL(sidebar_material_update, "",
               Fallible<material::MaterialStatus>(AppHandle, Webview, bool, material::MaterialMode), "app",
               "webview", "enabled", "mode");
LYCEO_IPC_DECL(computer_menu_update, "", Fallible<void>(AppHandle, Webview, menu_bar::ComputerMenuUpdate),
               "app", "webview", "input");
LYCEO_IPC_DECL(computer_menu_pending, "",
               Fallible<std::vector<menu_bar::ComputerMenuAction>>(AppHandle, Webview), "app", "webview");
LYCEO_IPC_DECL(computer_menu_ack, "", Fallible<void>(AppHandle, Webview, std::string), "app", "webview",
               "id");
LYCEO_IPC_DECL(new_window, " Creates a new application window for the \"New Window\" menu action.",
               Fallible<void>(AppHandle, std::optional<std::string>), "app", "dir");
LYCEO_IPC_DECL(open_workflow_window, "", Fallible<void>(AppHandle, std::string), "app", "directory");

}  // namespace ipc
