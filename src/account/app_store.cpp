#include "account/app_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace app_store {

namespace {

constexpr std::string_view kScriptTemplate = R"JS((function () {
  var origins = __APP_ORIGINS__;
  var inner;
  try { inner = window.top !== window.self; } catch (_) { inner = true; }
  if (inner) return;
  if (origins.indexOf(window.location.protocol + '//' + window.location.host) < 0) return;
  if (window.__ZUDUVODAZAD__ === undefined || window.__ZUDUVODAZAD__ === null) window.__ZUDUVODAZAD__ = {};
  window.__ZUDUVODAZAD__.appStore = __APP_STORE__;
})();)JS";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

class AppStorePlugin : public framework::Plugin {
 public:
  AppStorePlugin() : script_(init_script()) {}
  std::string_view name() const override { return plugin_name; }
  std::vector<std::string> init_scripts() const override { return {script_}; }

 private:
  std::string script_;
};

}  // namespace

std::vector<std::string> app_origins() {
  // The framework serves the front end under its own scheme and under its http form; nothing of ours
  // answers https on that host, so a page there is not ours (framework::is_app_origin decides alike).
  return {std::string(framework::kAppScheme) + "://localhost", std::string(framework::kAppOrigin)};
}

std::string init_script() {
  boost::json::array origins;
  for (auto& o : app_origins())
    origins.emplace_back(o);
  std::string script(kScriptTemplate);
  replace_all(script, "__APP_ORIGINS__", boost::json::serialize(origins));
  replace_all(script, "__APP_STORE__", store_edition ? "true" : "false");
  return script;
}

std::shared_ptr<framework::Plugin> init() {
  return std::make_shared<AppStorePlugin>();
}

std::expected<void, std::string> remember(const std::vector<std::string>&) {
  return std::unexpected(std::string(remember_unavailable_text));
}

}  // namespace app_store
