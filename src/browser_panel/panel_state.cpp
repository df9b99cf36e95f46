// The panel registry's operations.

#include "browser_panel/panel_state.hpp"

#include "base/text.hpp"

namespace browser_panel {

std::string label_part(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    const char c = id.front();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      id.remove_prefix(1);
      continue;
    }
    out.push_back('-');
    // One hyphen per character: an invalid byte counts as one character of its own.
    auto decoded = base::utf8_decode_one(id);
    id.remove_prefix(decoded ? decoded->length : 1);
  }
  return out;
}

std::string panel_label(std::string_view id) {
  std::string label(LABEL_PREFIX);
  label.push_back('-');
  label += label_part(id);
  return label;
}

std::optional<framework::Webview> webview_for(const framework::AppHandle& app, BrowserPanelState& state,
                                              const std::optional<std::string>& id) {
  std::string label;
  if (id) {
    label = panel_label(*id);
  } else {
    auto registry = state.registry.lock();
    if (!registry || !(*registry)->attached_label)
      return std::nullopt;
    label = *(*registry)->attached_label;
  }
  return app.get_webview(label);
}

std::string take_open_url(RegistryContents& contents, std::string_view id, std::string_view given) {
  if (auto pending = std::exchange(contents.pending_url, std::nullopt))
    return std::move(*pending);
  if (auto it = contents.committed_urls.find(panel_label(id)); it != contents.committed_urls.end())
    return it->second;
  return std::string(given);
}

void forget_panel(BrowserPanelState& state, std::string_view label) {
  auto registry = state.registry.lock();
  if (!registry)
    return;
  auto& r = **registry;
  if (auto it = r.committed_urls.find(label); it != r.committed_urls.end())
    r.committed_urls.erase(it);
  if (auto it = r.loaded.find(label); it != r.loaded.end())
    r.loaded.erase(it);
  if (auto it = r.titles.find(label); it != r.titles.end())
    r.titles.erase(it);
  if (r.attached_label && *r.attached_label == label)
    r.attached_label.reset();
}

void resolve_eval(BrowserPanelState& state, std::string_view id, EvalOutcome outcome,
                  std::optional<std::string_view> label) {
  std::optional<PendingEval> entry;
  {
    auto registry = state.registry.lock();
    if (!registry)
      return;
    auto& evals = (*registry)->evals;
    auto it = evals.find(id);
    if (it == evals.end() || (label && it->second.label != *label))
      return;
    entry.emplace(std::move(it->second));
    evals.erase(it);
  }
  (void)entry->sender.send(std::move(outcome));
}

}  // namespace browser_panel
