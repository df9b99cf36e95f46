#include "plugins/notification.hpp"

#include <set>

#include "plugins/common.hpp"

namespace plugins::notification {

// A long run keeps only the newest notifications.
constexpr std::size_t kKept = 1000;

void Notifications::record(Notification n) {
  std::lock_guard lock(mutex_);
  if (items_.size() >= kKept)
    items_.erase(items_.begin());
  items_.push_back(std::move(n));
}
std::vector<Notification> Notifications::recorded() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const framework::Json&) {
  app.manage_with<Notifications>();
  return {};
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  static const std::set<std::string, std::less<>> kOthers = {"batch",
                                                             "cancel",
                                                             "cancel_all",
                                                             "get_pending",
                                                             "get_active",
                                                             "remove_active",
                                                             "remove_all_active",
                                                             "create_channel",
                                                             "delete_channel",
                                                             "list_channels",
                                                             "register_action_types",
                                                             "register_listener",
                                                             "check_permissions",
                                                             "show"};
  const std::string& cmd = invoke.command();
  if (cmd == "is_permission_granted") {
    invoke.resolver().resolve(true);
  } else if (cmd == "request_permission") {
    invoke.resolver().resolve("granted");
  } else if (cmd == "notify") {
    const framework::Json* opts = detail::arg(invoke, "options");
    if (!opts || !opts->is_object()) {
      invoke.resolver().reject(detail::missing(invoke, "options", "an object"));
      return true;
    }
    auto text = [&](std::string_view k) {
      const auto* v = opts->as_object().if_contains(k);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    invoke.app().state<Notifications>().record({text("title"), text("body"), *opts});
    invoke.resolver().resolve(nullptr);
  } else if (kOthers.contains(cmd)) {
    invoke.resolver().reject(detail::not_supported("notification", cmd));
  } else {
    return false;
  }
  return true;
}

}  // namespace plugins::notification
