// Opening, placing and agent navigation of panels, and the commands on an open panel.

#include "browser_panel/panel_commands.hpp"

#include <cmath>

#include "base/result.hpp"
#include "browser_panel/browser_panel_capture_windows.hpp"
#include "browser_panel/browser_panel_url.hpp"
#include "browser_panel/commands.hpp"
#include "browser_panel/page_events.hpp"
#include "browser_panel/page_scripts.hpp"
#include "computer/control_state.hpp"
#include "framework/window_extras.hpp"
#include "ipc/command_table.hpp"
#include "ipc/events.hpp"
#include "net/url.hpp"

namespace browser_panel {

namespace {

double at_least_one(double v) {
  return v > 1 ? v : 1;
}

std::expected<std::string, std::string> parsed_href(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return std::unexpected(parsed.error().message);
  return parsed->href();
}

framework::WebviewOptions panel_options(const framework::AppHandle& app, const PanelEpochGuard& guard) {
  framework::WebviewOptions options;
  options.incognito = false;
  options.initialization_scripts = {init_script()};
  options.handlers.title_changed = [app](framework::Webview& webview, const std::string& title) {
    on_title_changed(app, webview.label(), title);
  };
  options.handlers.new_window = [app](framework::Webview& webview, const std::string& url) {
    on_new_window(app, webview.label(), url);
  };
  options.handlers.download = [app](framework::Webview&, framework::DownloadEvent& event) {
    return on_download(app, event);
  };
  options.handlers.page_load = [app, guard](framework::Webview& webview,
                                            const framework::PageLoadEvent& event) {
    on_page_load(app, guard, webview, event);
  };
  return options;
}

bool guard_current(const PanelEpochGuard& guard) {
  auto held = guard->lock();
  if (!held)
    return false;
  return !**held || computer::control::control_word().load() == ***held * 2;
}

}  // namespace

std::string add_child_error(std::string_view error) {
  return "add_child failed (is the framework's `unstable` feature enabled?): " + std::string(error);
}

Outcome apply_bounds(const framework::Webview& webview, const BrowserBounds& bounds) {
  if (auto r = webview.set_position({bounds.x, bounds.y}); !r)
    return r;
  return webview.set_size({at_least_one(bounds.width), at_least_one(bounds.height)});
}

runtime::Task<Outcome> open(framework::AppHandle app, State state, std::string id, std::string url,
                            BrowserBounds bounds, Epoch epoch) {
  if (epoch) {
    if (auto checked = computer::control::refresh_and_check_epoch(app, *epoch); !checked)
      co_return base::fail(checked.error());
  }
  PanelEpochGuard guard = make_epoch_guard(epoch);
  const std::string label = panel_label(id);
  std::string chosen = url;
  bool took_pending = false;
  if (!epoch) {
    auto registry = state->registry.lock();
    if (registry) {
      took_pending = (*registry)->pending_url.has_value();
      chosen = take_open_url(**registry, id, url);
    }
  }
  auto valid = browser_panel_url::validate_url(chosen);
  if (!valid)
    co_return base::fail(valid.error());
  auto href = parsed_href(*valid);
  if (!href)
    co_return base::fail(href.error());

  auto attach = [&] {
    if (auto registry = state->registry.lock())
      (*registry)->attached_label = label;
  };
  if (auto existing = app.get_webview(label)) {
    if (auto placed = apply_bounds(*existing, bounds); !placed)
      co_return placed;
    if (auto shown = existing->show(); !shown)
      co_return shown;
    attach();
    // The agent's hand-over URL is for the panel being revealed, also when its webview lives on.
    if (took_pending)
      (void)existing->navigate(framework::WebviewUrl::external(*href));
    co_return Outcome{};
  }
  auto main = app.get_window(main_window_label);
  if (!main)
    co_return base::fail(main_window_missing_text);
  framework::set_navigation_handler(
      app, label, [guard](const std::string& target) { return allow_navigation(guard, target); });
  if (!guard_current(guard))
    co_return base::fail(cancelled_text);
  auto created = main->add_child_webview(label, framework::WebviewUrl::external(*href), {bounds.x, bounds.y},
                                         {at_least_one(bounds.width), at_least_one(bounds.height)},
                                         panel_options(app, guard));
  if (!created)
    co_return base::fail(add_child_error(created.error()));
  attach();
  co_return apply_bounds(*created, bounds);
}

runtime::Task<Outcome> set_bounds(framework::AppHandle app, State state, Id id, BrowserBounds bounds) {
  auto webview = webview_for(app, *state, id);
  if (!webview)
    co_return Outcome{};
  co_return apply_bounds(*webview, bounds);
}

runtime::Task<std::expected<bool, std::string>> agent_navigate(framework::AppHandle app, State state,
                                                               std::string url) {
  auto valid = browser_panel_url::validate_url(url);
  if (!valid)
    co_return base::fail(valid.error());
  auto href = parsed_href(*valid);
  if (!href)
    co_return base::fail(href.error());
  if (auto webview = webview_for(app, *state, std::nullopt)) {
    if (auto r = webview->navigate(framework::WebviewUrl::external(*href)); !r)
      co_return base::fail(r.error());
    if (auto registry = state->registry.lock())
      (*registry)->loaded[webview->label()] = false;
    co_return true;
  }
  if (auto registry = state->registry.lock())
    (*registry)->pending_url = *valid;
  (void)ipc::emit(app, BrowserPanelOpenRequested{*valid});
  co_return false;
}

runtime::Task<std::expected<std::optional<std::string>, std::string>> status(framework::AppHandle app,
                                                                             State state, Id id) {
  auto webview = webview_for(app, *state, id);
  if (!webview)
    co_return std::optional<std::string>{};
  auto url = co_await browser_panel_url::current_url(*webview);
  if (!url)
    co_return base::fail(url.error());
  co_return std::optional<std::string>(std::move(*url));
}

std::optional<std::string> title(const framework::AppHandle& app, BrowserPanelState& state, const Id& id) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return std::nullopt;
  auto registry = state.registry.lock();
  if (!registry)
    return std::nullopt;
  auto it = (*registry)->titles.find(webview->label());
  if (it == (*registry)->titles.end())
    return std::nullopt;
  return it->second;
}

bool is_loaded(BrowserPanelState& state, const Id& id) {
  auto registry = state.registry.lock();
  if (!registry)
    return false;
  std::string label;
  if (id) {
    label = panel_label(*id);
  } else if ((*registry)->attached_label) {
    label = *(*registry)->attached_label;
  } else {
    return false;
  }
  auto it = (*registry)->loaded.find(label);
  return it != (*registry)->loaded.end() && it->second;
}

runtime::Task<Outcome> navigate(framework::AppHandle app, State state, Id id, std::string url, Epoch epoch) {
  if (epoch) {
    if (auto checked = computer::control::refresh_and_check_epoch(app, *epoch); !checked)
      co_return base::fail(checked.error());
  }
  auto valid = browser_panel_url::validate_url(url);
  if (!valid)
    co_return base::fail(valid.error());
  auto href = parsed_href(*valid);
  if (!href)
    co_return base::fail(href.error());
  if (epoch) {
    if (auto checked = computer::control::check_epoch(*epoch); !checked)
      co_return base::fail(checked.error());
  }
  auto webview = webview_for(app, *state, id);
  if (!webview)
    co_return base::fail(not_open_text);
  co_return webview->navigate(framework::WebviewUrl::external(*href));
}

Outcome history(const framework::AppHandle& app, BrowserPanelState& state, const Id& id, bool forward) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return base::fail(not_open_text);
  return webview->eval(std::string(forward ? history_forward_script : history_back_script));
}

Outcome reload(const framework::AppHandle& app, BrowserPanelState& state, const Id& id) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return base::fail(not_open_text);
  return webview->reload();
}

double clamp_zoom(double zoom) {
  if (zoom < min_zoom)
    return min_zoom;
  if (zoom > max_zoom)
    return max_zoom;
  return zoom;
}

Outcome set_zoom(const framework::AppHandle& app, BrowserPanelState& state, const Id& id, double zoom) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return {};
  return webview->set_zoom(clamp_zoom(zoom));
}

Outcome set_visible(const framework::AppHandle& app, BrowserPanelState& state, const Id& id, bool visible) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return {};
  return visible ? webview->show() : webview->hide();
}

Outcome close(const framework::AppHandle& app, BrowserPanelState& state, const Id& id) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return {};
  const std::string label = webview->label();
  if (auto closed = webview->close(); !closed)
    return closed;
  // The navigation handler is kept by label; the panel's epoch guard goes with its webview.
  framework::set_navigation_handler(app, label, {});
  forget_panel(state, label);
  return {};
}

void install_panel_commands(ipc::CommandTable& table) {
  using ipc::Cmd;
  using Control = std::optional<computer::control::ComputerControlEpoch>;
  auto epoch_of = [](const Control& c) -> Epoch { return c ? Epoch(c->value) : std::nullopt; };

  table.set_body<Cmd::browser_panel_open>([epoch_of](framework::AppHandle app, State state, std::string id,
                                                     std::string url, BrowserBounds bounds, Control epoch) {
    return open(std::move(app), std::move(state), std::move(id), std::move(url), bounds, epoch_of(epoch));
  });
  table.set_body<Cmd::browser_panel_set_bounds>(
      [](framework::AppHandle app, State state, Id id, BrowserBounds bounds) {
        return set_bounds(std::move(app), std::move(state), std::move(id), bounds);
      });
  table.set_body<Cmd::browser_panel_agent_navigate>(
      [](framework::AppHandle app, State state, std::string url) {
        return agent_navigate(std::move(app), std::move(state), std::move(url));
      });
  table.set_body<Cmd::browser_panel_status>([](framework::AppHandle app, State state, Id id) {
    return status(std::move(app), std::move(state), std::move(id));
  });
  table.set_body<Cmd::browser_panel_title>(
      [](framework::AppHandle app, State state,
         Id id) -> runtime::Task<ipc::Fallible<std::optional<std::string>>> {
        co_return title(app, *state, id);
      });
  table.set_body<Cmd::browser_panel_is_loaded>(
      [](State state, Id id) -> runtime::Task<ipc::Fallible<bool>> { co_return is_loaded(*state, id); });
  table.set_body<Cmd::browser_panel_navigate>(
      [epoch_of](framework::AppHandle app, State state, Id id, std::string url, Control epoch) {
        return navigate(std::move(app), std::move(state), std::move(id), std::move(url), epoch_of(epoch));
      });
  table.set_body<Cmd::browser_panel_history>(
      [](framework::AppHandle app, State state, Id id, bool forward) -> runtime::Task<Outcome> {
        co_return history(app, *state, id, forward);
      });
  table.set_body<Cmd::browser_panel_reload>(
      [](framework::AppHandle app, State state, Id id) -> runtime::Task<Outcome> {
        co_return reload(app, *state, id);
      });
  table.set_body<Cmd::browser_panel_set_zoom>(
      [](framework::AppHandle app, State state, Id id, double zoom) -> runtime::Task<Outcome> {
        co_return set_zoom(app, *state, id, zoom);
      });
  table.set_body<Cmd::browser_panel_set_visible>(
      [](framework::AppHandle app, State state, Id id, bool visible) -> runtime::Task<Outcome> {
        co_return set_visible(app, *state, id, visible);
      });
  table.set_body<Cmd::browser_panel_close>(
      [](framework::AppHandle app, State state, Id id) -> runtime::Task<Outcome> {
        co_return close(app, *state, id);
      });
  table.set_body<Cmd::browser_panel_capture>([](framework::AppHandle app, framework::Webview caller,
                                                BrowserBounds region,
                                                std::optional<BrowserCaptureContext> context) {
    return capture(std::move(app), std::move(caller), region, std::move(context));
  });
}

}  // namespace browser_panel
