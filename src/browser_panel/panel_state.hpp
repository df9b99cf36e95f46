#pragma once
// The panel registry: what the browser panel remembers between requests and page events. One per
// application, registered empty by the start-up; the panel webviews themselves belong to the
// framework, which finds them by label, so the registry keeps no handle on them.
//
// Locks: the registry's mutex, a panel's `PanelEpochGuard` and computer use's control state are never
// held together, and none is held across a framework call, an event emission, a channel send or a
// wait. The registry is a leaf lock: only fields and maps are read, copied or changed under it.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/mutex.hpp"
#include "framework/app.hpp"
#include "runtime/channels.hpp"
#include "runtime/time_source.hpp"

namespace browser_panel {

// Every panel webview's label begins with it.
inline constexpr std::string_view LABEL_PREFIX = "bv-browser-panel";

// What a waiting evaluation receives: the page's result as JSON, or an error text.
using EvalOutcome = std::expected<boost::json::value, std::string>;

struct PendingEval {
  runtime::OneShotSender<EvalOutcome> sender;
  // Absent until the page announces a result in pieces; then one slot per piece, empty until it came.
  std::optional<std::vector<std::optional<std::string>>> chunks;
  // The panel webview the evaluation was handed to: only its titles may complete the evaluation.
  std::string label;
};

// How long an evaluation waits for its page, and how often it looks at its channel and the control
// epoch meanwhile.
struct EvalTiming {
  runtime::Duration deadline = std::chrono::seconds(30);
  runtime::Duration poll = std::chrono::milliseconds(25);
  std::shared_ptr<runtime::TimeSource> time;  // the default time when none
};

struct RegistryContents {
  // The URL of an agent navigation that found no attached panel; the next open without a control
  // epoch takes it.
  std::optional<std::string> pending_url;
  // The panel that the last accepted open attached: every request that names no panel addresses it.
  std::optional<std::string> attached_label;
  std::map<std::string, PendingEval, std::less<>> evals;           // by evaluation id
  std::map<std::string, std::string, std::less<>> titles;          // by panel label
  std::map<std::string, std::string, std::less<>> committed_urls;  // by panel label
  std::map<std::string, bool, std::less<>> loaded;                 // by panel label
};

struct BrowserPanelState {
  base::Mutex<RegistryContents> registry;
  EvalTiming eval_timing;  // set before the first evaluation
};
using PanelState = BrowserPanelState;

// The label part of a panel id: ASCII letters and digits kept, every other character (not byte)
// turned into one "-".
std::string label_part(std::string_view id);
// "bv-browser-panel", a hyphen and the label part.
std::string panel_label(std::string_view id);

// The panel webview a request addresses: the one of the id's label, or without an id the last
// attached panel's; none when the framework has no such webview.
std::optional<framework::Webview> webview_for(const framework::AppHandle& app, BrowserPanelState& state,
                                              const std::optional<std::string>& id);

// The URL an open without a control epoch loads (the caller holds the lock): the pending agent URL
// (taken, whatever the id), else the URL committed for the id's label, else the given one.
std::string take_open_url(RegistryContents& contents, std::string_view id, std::string_view given);

// Forgets a closed panel: its committed URL, loaded flag and title, and the attached label when it
// names this panel. The pending URL and the evaluations stay.
void forget_panel(BrowserPanelState& state, std::string_view label);

// Hands an evaluation's outcome to its waiter; an id without an entry (or a waiter that stopped
// waiting) drops it, and so does an entry waiting on another panel than `label` when one is given.
void resolve_eval(BrowserPanelState& state, std::string_view id, EvalOutcome outcome,
                  std::optional<std::string_view> label = std::nullopt);

}  // namespace browser_panel
