#pragma once
// The browser panel's commands that open, place, navigate and read panels, and their installation.
// Every body runs on the async runtime's workers and reaches a panel webview only through the
// framework; none holds the registry's lock across a framework call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser_panel/browser_panel.hpp"
#include "browser_panel/panel_state.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace ipc {
class CommandTable;
}

namespace browser_panel {

using Outcome = std::expected<void, std::string>;
using Id = std::optional<std::string>;
using Epoch = std::optional<std::uint64_t>;
using State = std::shared_ptr<BrowserPanelState>;

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view not_open_text = "browser panel not open";
inline constexpr std::string_view main_window_missing_text = "main window not found";
inline constexpr std::string_view cancelled_text = "The browser action was cancelled";
inline constexpr double min_zoom = 0.2;
inline constexpr double max_zoom = 10.0;
inline constexpr std::string_view history_back_script = "history.back()";
inline constexpr std::string_view history_forward_script = "history.forward()";

// "add_child failed", the hint about the framework's feature and the framework's text.
std::string add_child_error(std::string_view error);
// Places a panel: width and height below 1 (or not a number) become 1; the position passes as given.
Outcome apply_bounds(const framework::Webview& webview, const BrowserBounds& bounds);

runtime::Task<Outcome> open(framework::AppHandle app, State state, std::string id, std::string url,
                            BrowserBounds bounds, Epoch epoch);
runtime::Task<Outcome> set_bounds(framework::AppHandle app, State state, Id id, BrowserBounds bounds);
runtime::Task<std::expected<bool, std::string>> agent_navigate(framework::AppHandle app, State state,
                                                               std::string url);

runtime::Task<std::expected<std::optional<std::string>, std::string>> status(framework::AppHandle app,
                                                                             State state, Id id);
std::optional<std::string> title(const framework::AppHandle& app, BrowserPanelState& state, const Id& id);
bool is_loaded(BrowserPanelState& state, const Id& id);
runtime::Task<Outcome> navigate(framework::AppHandle app, State state, Id id, std::string url, Epoch epoch);
Outcome history(const framework::AppHandle& app, BrowserPanelState& state, const Id& id, bool forward);
Outcome reload(const framework::AppHandle& app, BrowserPanelState& state, const Id& id);
double clamp_zoom(double zoom);
Outcome set_zoom(const framework::AppHandle& app, BrowserPanelState& state, const Id& id, double zoom);
Outcome set_visible(const framework::AppHandle& app, BrowserPanelState& state, const Id& id, bool visible);
Outcome close(const framework::AppHandle& app, BrowserPanelState& state, const Id& id);

// Installs the bodies of the commands above and of the region capture.
void install_panel_commands(ipc::CommandTable& table);

}  // namespace browser_panel
