#pragma once
// The account service as the desktop-account client and the gateway-token refresh meet it: a
// scripted server speaking TLS as "account.test" on loopback, trusted through a CA made for the test,
// with a client or refresh configured for it, a clock the test moves, and short time-outs.

#include <chrono>
#include <memory>
#include <string>

#include "account/device_authority.hpp"
#include "account/gateway_token_refresh.hpp"
#include "account_fixture.hpp"
#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "runtime/runtime.hpp"

namespace accttest {

using namespace std::chrono_literals;
using device_authority::VerificationFailure;

class AccountServiceTest : public AccountTest {
 protected:
  // The service's origin and the HTTP options that reach it; `timeout` bounds each exchange.
  device_authority::AccountService service(std::chrono::milliseconds timeout = 5s) const {
    device_authority::AccountService s;
    s.origin = "https://account.test:" + std::to_string(server.port());
    s.http.connect_timeout = 5s;
    s.http.timeout = timeout;
    s.http.proxy = net::ProxySetting::none();
    s.http.ca_pem = ca.certificate_pem();
    s.http.resolve = {test_net::resolve_to_loopback("account.test", server.port())};
    return s;
  }

  // A client of the account service whose credentials are the account state's own, registered with
  // the application.
  std::shared_ptr<device_authority::DesktopAccountClient> make_client(
      std::chrono::milliseconds verification = 5s) {
    device_authority::ClientSettings settings;
    settings.service = service();
    settings.verification_timeout = verification;
    settings.clock_retry_pause = 20ms;
    settings.credentials = desktop_account::native_task_credentials;
    settings.clock = clock;
    auto client = device_authority::create_client(std::move(settings));
    EXPECT_TRUE(client) << client.error();
    if (!client)
      return nullptr;
    EXPECT_TRUE(handle().manage(device_authority::RegisteredClient{*client}));
    return *client;
  }

  std::expected<device_authority::VerifiedAccount, VerificationFailure> verify(
      const std::shared_ptr<device_authority::DesktopAccountClient>& client) {
    auto result = runtime::block_on(rt, device_authority::verify_with_clock_retry(client));
    EXPECT_TRUE(result) << result.error().message;
    if (!result)
      return std::unexpected(VerificationFailure::Closed);
    return std::move(*result);
  }

  // Loads the state and binds a sign-in: the device then has credentials to send.
  std::string signed_in() {
    load();
    return bind();
  }
  std::string device_id() { return std::string(snapshot().device_id->expose()); }

  std::uint8_t status_of(device_authority::DesktopAccountClient& client) {
    return client.inner.lock().value()->status;
  }

  test_net::TestCa ca;
  test_net::ScriptedServer server{test_net::ScriptedServer::Options{
      .server = {.tls = ca.issue({"account.test"})}, .host = "account.test"}};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 2}};
};

inline test_net::Reply json_reply(int status, std::string body) {
  test_net::Reply r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace accttest
