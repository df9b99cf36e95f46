#pragma once
// The browser panel's whole-JSON values: the rectangle of a panel or capture region, the page a
// capture is meant for, the event that asks the front end to reveal the panel, and a panel page's
// evaluation result.

#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "wire/wire.hpp"

namespace browser_panel {

inline constexpr std::string_view module_path = "verizorodar_uva::browser_panel";
inline constexpr std::string_view open_requested_event = "browser-panel-open-requested";
// A panel page writes its evaluation result into its document title behind this prefix.
inline constexpr std::string_view result_marker = "__BV_BROWSER_RESULT__:";
inline constexpr std::string_view serialize_failed_prefix = "serialize result failed: ";

// Argument `bounds` of `browser_panel_open` / `browser_panel_set_bounds`, `region` of
// `browser_panel_capture`. Any JSON number is taken; the owner judges the range. Undeclared keys are
// ignored.
struct BrowserBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
BOOST_DESCRIBE_STRUCT(BrowserBounds, (), (x, y, width, height))
constexpr wire::Record wire_traits(const BrowserBounds*) {
  return {.name = "BrowserBounds", .module = module_path};
}

// Argument `context` of `browser_panel_capture`. Undeclared keys are ignored.
struct BrowserCaptureContext {
  std::string id;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserCaptureContext, (), (id, url))
constexpr wire::Record wire_traits(const BrowserCaptureContext*) {
  return {.name = "BrowserCaptureContext", .module = module_path};
}

struct BrowserPanelOpenRequested {
  std::string url;
};
BOOST_DESCRIBE_STRUCT(BrowserPanelOpenRequested, (), (url))
constexpr wire::Record wire_traits(const BrowserPanelOpenRequested*) {
  return {.name = "BrowserPanelOpenRequested",
          .module = module_path,
          .doc =
              " Emitted when an agent asks for a page while NO panel webview exists yet.\n"
              "\n"
              " The URL is already stashed in `pending_url`; this tells the UI to reveal the\n"
              " panel, whose `open` call then consumes it. Registered with `wire::meta` so the\n"
              " frontend consumes it through generated bindings rather than a raw `listen`.\n"
              "\n"
              " Without a listener the whole path dead-ended: `agent_navigate` returned false,\n"
              " the agent was told \"the panel is opening\", and it never opened."};
}

// One evaluation result, written by the page's script, so anything in it is untrusted: the owner
// accepts it only for the operation id it is waiting for, and never for an empty id. Undeclared
// keys are ignored; null and an absent "result" both mean no result.
struct EvalPayload {
  std::string id;
  bool ok = false;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  std::optional<std::string> title;  // the document title before the evaluation
};
BOOST_DESCRIBE_STRUCT(EvalPayload, (), (id, ok, result, error, title))
constexpr wire::Record wire_traits(const EvalPayload*) {
  return wire::Record{.name = "EvalPayload"}.field("id", {.defaulted = true});
}

// The payload of "browser-panel-open-requested".
std::string open_requested_json(std::string_view url);

}  // namespace browser_panel
