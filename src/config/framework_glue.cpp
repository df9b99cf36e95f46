#include "config/framework_glue.hpp"

#include <optional>

#include <boost/json/parse.hpp>

#include "net/url.hpp"

namespace config {

bool is_browser_panel_webview(std::string_view webview_label) {
  return webview_label.starts_with("bv-browser-panel");
}

framework::AccessCheck make_access_check(std::shared_ptr<const AccessTable> table, OriginPolicy policy,
                                         std::function<bool(std::string_view)> foreign_webview) {
  return [table = std::move(table), policy = std::move(policy), foreign = std::move(foreign_webview)](
             const framework::InvokeMessage& call) -> std::expected<std::any, framework::Json> {
    bool is_foreign = foreign && foreign(call.webview_label);
    // A frame names its own origin; a window's own page is the webview labelled as its window.
    const bool top_level = call.frame_origin.empty() && call.webview_label == call.window_label;
    Caller caller{call.window_label, call.webview_label,
                  classify_origin(call.caller_origin(), policy, is_foreign, top_level)};
    auto grants = check_access(*table, call.command, caller);
    if (!grants)
      return std::unexpected(framework::Json(grants.error()));
    return std::any(AppliedGrants{table, std::move(*grants)});
  };
}

void install_access_check(framework::AppBuilder& builder, const Context& context) {
  builder.access_check(make_access_check(context.authority.access, origin_policy(context.config)));
}

framework::SchemeResponse serve_app_request(const AssetTable& table, std::string_view csp,
                                            const framework::SchemeRequest& request) {
  // The request URL is "http://app.localhost/path?query" or "app://localhost/path"; only the path
  // names an asset, read as the engine reads it so that the page served is the one the engine (and
  // the web-resource hooks) take the URL to name. A URL that does not parse names none.
  auto url = net::Url::parse(request.url);
  std::optional<ServedAsset> served;
  if (url && !url->has_opaque_path())
    served = serve_asset(table, url->path(), csp);
  if (!served)
    return framework::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
  return framework::SchemeResponse{200, std::move(served->headers), std::move(served->body)};
}

framework::Context to_framework_context(const Context& context) {
  framework::Context fw;
  fw.identifier = context.config.identity.identifier;
  fw.product_name = context.config.identity.product_name;
  fw.version = context.config.identity.version;
  for (const WindowEntry& w : context.config.app.windows) {
    framework::WindowConfig wc;
    wc.label = w.label;
    wc.url = framework::WebviewUrl::app(w.url);
    wc.options.title = w.title.value_or("");
    wc.options.inner_size = framework::Size{w.width, w.height};
    wc.options.center = w.center;
    wc.options.visible = w.visible;
    wc.options.focus = w.focus;
    wc.options.decorations = w.decorations;
    wc.options.resizable = w.resizable;
    wc.options.maximizable = w.maximizable;
    wc.options.minimizable = w.minimizable;
    wc.options.closable = w.closable;
    wc.options.maximized = w.maximized;
    wc.options.fullscreen = w.fullscreen;
    wc.options.always_on_top = w.always_on_top;
    wc.options.skip_taskbar = w.skip_taskbar;
    wc.options.shadow = w.shadow;
    wc.create = w.create;
    fw.windows.push_back(std::move(wc));
  }
  for (const auto& [name, json] : context.config.plugins) {
    fw.plugin_settings[name] = boost::json::parse(json);
  }
  fw.dev_url = context.config.build.dev_url;
  fw.assets = [assets = context.assets, csp = context.config.app.security.csp](
                  const framework::SchemeRequest& r) { return serve_app_request(*assets, csp, r); };
  fw.access_check = make_access_check(context.authority.access, origin_policy(context.config));
  fw.default_icon_rgba.assign(context.default_window_icon.rgba.begin(),
                              context.default_window_icon.rgba.end());
  return fw;
}

namespace {

const AppliedGrants* grants_of(const framework::Invoke& call) {
  return std::any_cast<AppliedGrants>(&call.grants());
}

}  // namespace

std::expected<void, std::string> fetch_scope_check(const framework::Invoke& call, std::string_view url) {
  const AppliedGrants* g = grants_of(call);
  if (!g || !g->table)
    return std::unexpected(fetch_refusal(url));
  return check_fetch_url(*g->table, g->grants, url);
}

std::expected<void, std::string> opener_scope_check(const framework::Invoke& call, std::string_view url,
                                                    std::optional<std::string_view> with) {
  const AppliedGrants* g = grants_of(call);
  if (!g || !g->table)
    return std::unexpected(open_url_refusal(url, with));
  return check_open_url(*g->table, g->grants, url, with);
}

}  // namespace config
