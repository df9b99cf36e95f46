// Runs the shell's loopback proxy in a process of its own for the proxy benchmark, with a student's
// credential made up for the run, so that its memory can be read apart from the load. A development
// tool, run by bench/proxy/run.
//
//   proxy_bench_host --gateway https://gateway.test:PORT --ca CA_PEM --key GATEWAY_KEY
//
// prints "port N token T" once the proxy listens (T is its local token; the load client sends it as
// "Authorization: Bearer T"), then serves until killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "gateway/credential.hpp"
#include "gateway/proxy_server.hpp"
#include "gateway/proxy_state.hpp"
#include "net/url.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  std::string gateway, ca, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--gateway")
      gateway = argv[i + 1];
    else if (k == "--ca")
      ca = argv[i + 1];
    else if (k == "--key")
      key = argv[i + 1];
  }
  auto url = net::Url::parse(gateway);
  if (!url || ca.empty() || key.empty()) {
    std::fprintf(stderr, "usage: %s --gateway https://gateway.test:PORT --ca CA_PEM --key KEY\n", argv[0]);
    return 2;
  }
  namespace proxy = lyceo_gateway::proxy;
  runtime::Runtime rt;
  auto events = runtime::unbounded_channel<proxy::GatewayEvent>();

  proxy::ProxyConfig config;
  config.gateway_url = url->href();
  config.client_options.ca_file = ca;
  config.client_options.resolve = {url->host() + ":" + std::to_string(*url->port_or_default()) +
                                   ":127.0.0.1"};
  config.session_events = std::move(events.sender);
  config.renewer = []() -> runtime::Task<proxy::RenewResult> {
    co_return std::unexpected(lyceo_gateway::account::AccountFailure{lyceo_gateway::account::kTryAgain, 0});
  };

  lyceo_gateway::DesktopCredential credential;
  credential.key = base::Secret(key);
  credential.models = {"bench/model-a"};
  credential.user_id = "bench-user";
  credential.username = "bench";
  const auto now = std::chrono::system_clock::now();
  credential.expires_at = now + std::chrono::hours(24);
  credential.session_expires_at = now + std::chrono::hours(48);

  auto handle = proxy::start(rt, std::move(config), std::move(credential));
  if (!handle) {
    std::fprintf(stderr, "proxy: %s\n", handle.error().c_str());
    return 1;
  }
  std::printf("port %u token %s\n", handle->port(), std::string(handle->local_token().expose()).c_str());
  std::fflush(stdout);
  for (;;)
    ::pause();
}
