#include "lyceo/session_gateway.hpp"

#include "gateway/proxy_server.hpp"
#include "lyceo/session_engine.hpp"
#include "lyceo/session_renewal.hpp"
#include "startup/app_runtime.hpp"

namespace lyceo::session {

namespace proxy = lyceo_gateway::proxy;

proxy::ProxyConfig gateway_config(const SessionOptions& options) {
  proxy::ProxyConfig config;
  config.gateway_url = options.gateway_origin;
  // The edition's services all live at the web application's origin.
  config.archive_url = options.web_app_origin;
  config.image_url = options.web_app_origin;
  config.latex_url = options.web_app_origin;
  config.citation_url = options.web_app_origin;
  config.user_agent = std::string(proxy::kUserAgent);
  config.upstream_timeout = proxy::kUpstreamTimeout;
  config.body_timeout = proxy::kBodyTimeout;
  config.client_options = options.upstream_client;
  config.system_proxy = [](net::Url destination) {
    return system_proxy_for_provider_auth(std::move(destination));
  };
  if (options.key_timings)
    config.key_timings = *options.key_timings;
  return config;
}

std::expected<lyceo_gateway::GatewayHandle, std::string> start_gateway(
    const framework::AppHandle& app, SessionGlobals& globals, lyceo_gateway::DesktopCredential first) {
  runtime::Runtime* rt = globals.runtime != nullptr ? globals.runtime : runtime::Runtime::current();
  if (rt == nullptr)
    rt = &startup::runtime_of(app);
  proxy::ProxyConfig config = gateway_config(globals.options);
  // The renewal task is the reports' one receiver; it ends when the proxy drops its sending side.
  auto reports = runtime::unbounded_channel<proxy::GatewayEvent>();
  config.session_events = std::move(reports.sender);
  config.renewer = [app]() { return renew_key(app); };
  auto started = proxy::start(*rt, std::move(config), std::move(first));
  if (!started)
    return std::unexpected(std::move(started.error()));
  (void)runtime::spawn(*rt, renew_key_task(app, std::move(reports.receiver)));
  return std::move(*started);
}

}  // namespace lyceo::session
