// Verification and the gateway-token refresh against the stand-in account service, run as a child
// process and reached over TLS under its own CA.

#include "account/device_authority.hpp"
#include "account/gateway_token_refresh.hpp"
#include "account_fixture.hpp"
#include "account_service_process.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace accttest;
using namespace std::chrono_literals;
using device_authority::VerificationFailure;

class Standin : public AccountTest {
 protected:
  device_authority::AccountService account_service() const {
    device_authority::AccountService s;
    s.origin = service.origin();
    s.http.proxy = net::ProxySetting::none();
    s.http.connect_timeout = 5s;
    s.http.timeout = 5s;
    s.http.ca_file = service.ca_file().string();
    s.http.resolve = {service.resolve_entry()};
    return s;
  }

  // Signs in as the device `device_id` (a store left by an earlier run holds it).
  void sign_in_as(std::string_view device_id) {
    write_store("{\"deviceId\":\"" + std::string(device_id) + "\"}");
    load();
    bind();
  }

  std::expected<device_authority::VerifiedAccount, VerificationFailure> verify(
      std::chrono::milliseconds limit = 5s) {
    device_authority::ClientSettings settings;
    settings.service = account_service();
    settings.verification_timeout = limit;
    settings.credentials = desktop_account::native_task_credentials;
    auto client = device_authority::create_client(std::move(settings));
    EXPECT_TRUE(client) << client.error();
    if (!client)
      return std::unexpected(VerificationFailure::Closed);
    auto result = runtime::block_on(rt, device_authority::verify_with_clock_retry(*client));
    if (!result)
      return std::unexpected(VerificationFailure::Closed);
    return std::move(*result);
  }

  std::optional<base::Secret> refresh() {
    device_authority::RefreshOptions options{account_service(), base::system_clock()};
    return device_authority::refresh_gateway_authorization(handle(), std::nullopt, std::nullopt, options);
  }

  test_account::AccountService service;
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
};

TEST_F(Standin, AKnownDeviceIsVerifiedAndGetsAGatewayToken) {
  sign_in_as("device-alice");
  auto verified = verify();
  ASSERT_TRUE(verified) << device_authority::failure_name(verified.error());
  EXPECT_EQ(verified->account_id, "acc_alice");
  EXPECT_EQ(verified->user_id, "usr_u-1");

  auto token = refresh();
  ASSERT_TRUE(token);
  auto stored = desktop_account::read_gateway_token(handle());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->expose(), token->expose());
  auto sent = service.requests("/api/desktop/gateway-token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-device-id"), "device-alice");
  EXPECT_EQ(sent[0].header("User-Agent"), device_authority::desktop_user_agent);
  EXPECT_EQ(sent[0].header_count("Authorization"), 0u);
  // The store file keeps the device id sealed from the first save on.
  EXPECT_EQ(opened_store().at("deviceId"), "device-alice");
}

TEST_F(Standin, DisabledAndUnknownDevicesAreRejected) {
  sign_in_as("device-bob");
  EXPECT_EQ(verify(), std::unexpected(VerificationFailure::Rejected)) << "a disabled account: 403";
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_FALSE(desktop_account::read_gateway_token(handle()));

  desktop_account::testing::reset_account_state();
  sign_in_as("device-nobody");
  EXPECT_EQ(verify(), std::unexpected(VerificationFailure::Rejected)) << "an unknown device: 401";
}

TEST_F(Standin, BrokenRepliesOfTheRealProgram) {
  sign_in_as("device-alice");
  service.set_scenario(R"({"/api/me": {"oversize": 65537}})");
  EXPECT_EQ(verify(), std::unexpected(VerificationFailure::ResponseTooLarge));
  service.set_scenario(R"({"/api/me": {"stall": "head"}})");
  EXPECT_EQ(verify(300ms), std::unexpected(VerificationFailure::TimedOut));
  // (Whether the stalled request reached the service within its 300 ms depends on the machine's speed.)
  service.set_scenario(R"({"/api/me": {"status": 302, "headers": {"Location": "https://web.test/api/me"}}})");
  const auto before = service.requests("/api/me").size();
  EXPECT_EQ(verify(), std::unexpected(VerificationFailure::Unavailable));
  EXPECT_EQ(service.requests("/api/me").size(), before + 1) << "the redirect was not followed";
}

}  // namespace
