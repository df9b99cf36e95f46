#include "plugins/deep_link.hpp"
#include "plugins/launch_args.hpp"

#include <fstream>
#include <iterator>
#include <set>

#include <boost/json.hpp>

#include "base/text.hpp"
#include "plugins/common.hpp"

namespace plugins::deep_link {

namespace json = boost::json;

DeepLinks::DeepLinks(framework::AppHandle app, std::vector<std::string> schemes)
    : app_(std::move(app)), schemes_(std::move(schemes)) {}

bool DeepLinks::is_link(std::string_view arg) const {
  if (arg.size() > kMaxLinkLength)
    return false;
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f)
      return false;
  auto colon = arg.find(':');
  if (colon == std::string_view::npos)
    return false;
  auto scheme = arg.substr(0, colon);
  for (auto& s : schemes_)
    if (base::ascii_iequals(scheme, s))
      return true;
  return false;
}

std::vector<std::string> DeepLinks::handle_args(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  for (auto& a : args)
    if (is_link(a))
      found.push_back(a);
  if (found.empty())
    return found;
  std::vector<std::function<void(const std::vector<std::string>&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    current_ = found;
    listeners = listeners_;
  }
  for (auto& l : listeners)
    l(found);
  json::array payload;
  for (auto& u : found)
    payload.emplace_back(u);
  if (app_)
    app_.emit(kNewUrlEvent, std::move(payload));
  return found;
}

std::optional<std::vector<std::string>> DeepLinks::get_current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinks::on_open_url(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(handler));
}

std::vector<std::string> schemes_from_settings(const framework::Json& settings) {
  std::vector<std::string> out;
  auto take = [&](const json::value& v) {
    if (!v.is_object())
      return;
    if (const auto* s = v.as_object().if_contains("schemes"); s && s->is_array())
      for (auto& e : s->as_array())
        if (e.is_string())
          out.emplace_back(e.as_string());
  };
  if (!settings.is_object())
    return out;
  if (const auto* d = settings.as_object().if_contains("desktop")) {
    if (d->is_array())
      for (auto& e : d->as_array())
        take(e);
    else
      take(*d);
  }
  return out;
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app,
                                                    const framework::Json& settings) {
  app.manage_with<DeepLinks>(app, schemes_from_settings(settings));
  auto& links = app.state<DeepLinks>();
  links.handle_args(launch_args_ ? *launch_args_ : own_launch_args());
  return {};
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd == "get_current") {
    auto current = invoke.app().state<DeepLinks>().get_current();
    if (!current) {
      invoke.resolver().resolve(nullptr);
    } else {
      json::array out;
      for (auto& u : *current)
        out.emplace_back(u);
      invoke.resolver().resolve(std::move(out));
    }
    return true;
  }
  static const std::set<std::string, std::less<>> kOthers = {"register", "unregister", "is_registered"};
  if (!kOthers.contains(cmd))
    return false;
  invoke.resolver().reject(detail::not_supported("deep-link", cmd));
  return true;
}

}  // namespace plugins::deep_link
