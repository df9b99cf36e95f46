#include "framework/window_extras.hpp"

#include <map>
#include <mutex>

#include "framework/core.hpp"

namespace framework {

namespace {

struct NavigationHandlers {
  std::mutex mutex;  // a leaf: handlers run outside it
  std::map<std::string, NavigationHandler, std::less<>> by_label;
};

}  // namespace

void set_navigation_handler(const AppHandle& app, std::string label, NavigationHandler handler) {
  (void)app.manage_with<NavigationHandlers>();
  auto& handlers = app.state<NavigationHandlers>();
  std::lock_guard lock(handlers.mutex);
  if (handler)
    handlers.by_label[std::move(label)] = std::move(handler);
  else
    handlers.by_label.erase(label);
}

bool navigation_permitted(const AppHandle& app, std::string_view label, const std::string& url) {
  const auto handlers = app.try_state<NavigationHandlers>();
  if (!handlers)
    return true;
  NavigationHandler handler;
  {
    std::lock_guard lock(handlers->mutex);
    auto it = handlers->by_label.find(label);
    if (it == handlers->by_label.end())
      return true;
    handler = it->second;
  }
  bool proceed = false;
  detail::guarded("a navigation handler", [&] { proceed = handler(url); });
  return proceed;
}

}  // namespace framework
