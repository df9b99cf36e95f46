#pragma once
// Commands of the browser panel.

#include <memory>
#include <optional>
#include <string>

#include "browser_panel/browser_panel.hpp"
#include "computer/computer_control.hpp"
#include "ipc/declare.hpp"

// Managed states the declarations inject; their owners define them and install the bodies.
namespace browser_panel {
struct BrowserPanelState;  // the panels, their pending URL, titles and load flags
}

namespace ipc {

namespace bp {
using State = std::shared_ptr<browser_panel::BrowserPanelState>;
using Id = std::optional<std::string>;
using Epoch = std::optional<computer::control::ComputerControlEpoch>;
using browser_panel::BrowserBounds;
using browser_panel::BrowserCaptureContext;
}  // namespace bp

LYCEO_IPC_DECL(
    browser_panel_open,
    " Creates the panel's child webview at `bounds` and loads the URL; a panel webview that already\n"
    " exists is moved to the bounds and shown, keeping its page. Without a control epoch, a URL the\n"
    " agent asked for while no panel existed is opened instead of `url`.",
    Fallible<void>(AppHandle, bp::State, std::string, std::string, bp::BrowserBounds, bp::Epoch), "app",
    "state", "id", "url", "bounds", "control_epoch");
LYCEO_IPC_DECL(browser_panel_navigate, "",
               Fallible<void>(AppHandle, bp::State, bp::Id, std::string, bp::Epoch), "app", "state", "id",
               "url", "control_epoch");
LYCEO_IPC_DECL(browser_panel_set_bounds, "", Fallible<void>(AppHandle, bp::State, bp::Id, bp::BrowserBounds),
               "app", "state", "id", "bounds");
LYCEO_IPC_DECL(browser_panel_set_visible, "", Fallible<void>(AppHandle, bp::State, bp::Id, bool), "app",
               "state", "id", "visible");
LYCEO_IPC_DECL(
    browser_panel_set_zoom,
    " Sets the page zoom of one panel webview (1.0 is unzoomed, clamped to 0.2 to 10). The panel does\n"
    " not follow the application's own zoom, so the front end mirrors it into every panel.",
    Fallible<void>(AppHandle, bp::State, bp::Id, double), "app", "state", "id", "zoom");
LYCEO_IPC_DECL(browser_panel_reload, "", Fallible<void>(AppHandle, bp::State, bp::Id), "app", "state", "id");
LYCEO_IPC_DECL(
    browser_panel_history,
    " One step back (`forward` false) or forward through the page's own history, the path the page's\n"
    " own gestures and shortcuts take.",
    Fallible<void>(AppHandle, bp::State, bp::Id, bool), "app", "state", "id", "forward");
LYCEO_IPC_DECL(
    browser_panel_capture,
    " Captures the region the user marked on the selected panel page as a PNG data URL, so the model\n"
    " sees the pixels the user saw; the native side verifies the page, zoom and bounds itself.",
    Fallible<std::string>(AppHandle, Webview, bp::BrowserBounds, std::optional<bp::BrowserCaptureContext>),
    "app", "caller", "region", "context");
LYCEO_IPC_DECL(browser_panel_title, " The page's own title for a panel, if one has been observed.",
               Fallible<std::optional<std::string>>(AppHandle, bp::State, bp::Id), "app", "state", "id");
LYCEO_IPC_DECL(browser_panel_close, "", Fallible<void>(AppHandle, bp::State, bp::Id), "app", "state", "id");
LYCEO_IPC_DECL(browser_panel_status,
               " The panel page's current URL, so the panel's address bar follows real navigation.",
               Fallible<std::optional<std::string>>(AppHandle, bp::State, bp::Id), "app", "state", "id");
LYCEO_IPC_DECL(browser_panel_message,
               " Page-to-host bridge: checks that the page's text is JSON and re-emits it to the front end.",
               Fallible<void>(AppHandle, std::string), "app", "raw");
LYCEO_IPC_DECL(browser_panel_eval, " Host-to-page script evaluation without a result (fire and forget).",
               Fallible<void>(AppHandle, bp::State, bp::Id, std::string), "app", "state", "id", "js");
LYCEO_IPC_DECL(
    browser_panel_eval_result,
    " Host-to-page evaluation of an expression that returns its value. The value travels back through\n"
    " the page's document title, which works on every origin.",
    Fallible<std::string>(AppHandle, bp::State, bp::Id, std::string, bp::Epoch, std::optional<std::string>),
    "app", "state", "id", "expression", "control_epoch", "operation_id");
LYCEO_IPC_DECL(
    browser_panel_agent_navigate,
    " Agent navigation, safe at any time: navigates the attached panel (true), or stores the URL as\n"
    " pending and asks the front end to open the panel (false).",
    Fallible<bool>(AppHandle, bp::State, std::string), "app", "state", "url");
LYCEO_IPC_DECL(
    browser_panel_is_loaded,
    " Whether the current panel page has finished loading; agent tools wait on it instead of working\n"
    " on a half-built page.",
    Fallible<bool>(bp::State, bp::Id), "state", "id");

}  // namespace ipc
