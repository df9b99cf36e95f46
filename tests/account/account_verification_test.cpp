// Account verification against a loopback account service over TLS: the statuses and replies of
// GET "/api/me", the body limit and the time-out, the cache on its two clocks, the one request in
// flight, and the account changes that end a verification under way.

#include <atomic>
#include <thread>

#include "account_service_fixture.hpp"
#include "base/base64.hpp"

namespace {

using namespace accttest;
using device_authority::VerifiedAccount;
using F = VerificationFailure;

constexpr std::string_view kMe = "/api/me";
const std::string kOk = R"({"authenticated":true,"account":{"id":"acct_1"},"user":{"id":"usr_9"}})";

class Verification : public AccountServiceTest {
 protected:
  // Waits (bounded) until the server has seen `n` requests.
  bool await_requests(std::size_t n) {
    for (int i = 0; i < 500 && server.request_count() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return server.request_count() >= n;
  }
};

TEST_F(Verification, TheRequestCarriesExactlyTheDeviceHeadersAndTheAnswerIsTheAccount) {
  signed_in();
  auto client = make_client();
  server.on(std::string(kMe), json_reply(200, kOk));
  auto verified = verify(client);
  ASSERT_TRUE(verified) << device_authority::failure_name(verified.error());
  EXPECT_EQ(verified->account_id, "acct_1");
  EXPECT_EQ(verified->user_id, "usr_9");
  EXPECT_EQ(verified->client, client);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/me");
  EXPECT_EQ(seen[0].headers.get("x-device-id"), device_id());
  EXPECT_EQ(seen[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(seen[0].headers.get("User-Agent"), device_authority::desktop_user_agent);
  EXPECT_TRUE(seen[0].body.empty());
}

// Failures are published, never cached: each row asks the service again.
TEST_F(Verification, StatusesOtherThan200AreFailuresAndARedirectIsNotFollowed) {
  signed_in();
  auto client = make_client();
  test_net::ScriptedServer elsewhere{test_net::ScriptedServer::Options{
      .server = {.tls = ca.issue({"account.test"})}, .host = "account.test"}};
  elsewhere.on(std::string(kMe), json_reply(200, kOk));
  test_net::Reply redirect = json_reply(302, "");
  redirect.headers.add("Location", elsewhere.url("/api/me"));

  struct Row {
    test_net::Reply reply;
    F expected;
  };
  const std::vector<Row> rows = {
      {json_reply(401, kOk), F::Rejected},
      {json_reply(403, kOk), F::Rejected},
      {redirect, F::Unavailable},
      {json_reply(500, kOk), F::Unavailable},
      {json_reply(204, ""), F::Unavailable},
      {json_reply(201, kOk), F::Unavailable},
  };
  std::size_t n = 0;
  for (const Row& row : rows) {
    server.on(std::string(kMe), row.reply);
    auto verified = verify(client);
    ASSERT_FALSE(verified) << row.reply.status;
    EXPECT_EQ(verified.error(), row.expected) << row.reply.status;
    EXPECT_EQ(status_of(*client), device_authority::status_of(row.expected)) << "published";
    EXPECT_EQ(server.request_count(), ++n);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u) << "the device id never follows a redirect";
}

TEST_F(Verification, RepliesAreReadByTheirRules) {
  signed_in();
  auto client = make_client();
  const device_authority::NativeCredentials credentials{base::Secret(device_id())};
  const std::string a200(200, 'a');
  const std::string a201(201, 'a');
  struct Row {
    std::string body;
    std::optional<F> failure;
    std::string account;
    std::optional<std::string> user;
  };
  const std::vector<Row> rows = {
      {R"({"authenticated":true,"account":{"id":"acct_1"}})", std::nullopt, "acct_1", std::nullopt},
      {R"({"authenticated":true,"account":{"id":"acct_1"},"user":{"id":"usr_x-1"}})", std::nullopt, "acct_1",
       "usr_x-1"},
      {R"({"authenticated":true,"account":{"id":"acct_1"},"user":{"id":"user_1"}})", std::nullopt, "acct_1",
       std::nullopt},
      {R"({"authenticated":true,"account":{"id":"acct_1"},"user":null})", std::nullopt, "acct_1",
       std::nullopt},
      {R"({"authenticated":true,"account":{"id":"acct_1","plan":"x"},"extra":[1,2]})", std::nullopt, "acct_1",
       std::nullopt},
      {R"({"authenticated":true,"account":{"id":")" + a200 + R"("}})", std::nullopt, a200, std::nullopt},
      {R"({"authenticated":true,"account":{"id":")" + a201 + R"("}})", F::InvalidResponse, "", std::nullopt},
      {R"({"authenticated":true,"account":{"id":""}})", F::InvalidResponse, "", std::nullopt},
      {R"({"authenticated":true,"account":{"id":"acct.1"}})", F::InvalidResponse, "", std::nullopt},
      {R"({"authenticated":true,"account":null})", F::InvalidResponse, "", std::nullopt},
      {R"({"authenticated":true})", F::InvalidResponse, "", std::nullopt},
      {R"({"account":{"id":"acct_1"}})", F::InvalidResponse, "", std::nullopt},
      {R"({"authenticated":false,"account":{"id":"acct_1"}})", F::Rejected, "", std::nullopt},
      {R"({"authenticated":true,"authenticated":true,"account":{"id":"acct_1"}})", F::InvalidResponse, "",
       std::nullopt},
      {R"({"authenticated":true,"account":{"id":"acct_1","id":"acct_2"}})", F::InvalidResponse, "",
       std::nullopt},
      {"not json", F::InvalidResponse, "", std::nullopt},
  };
  for (const Row& row : rows) {
    server.on(std::string(kMe), json_reply(200, row.body));
    auto answer = runtime::block_on(rt, device_authority::request_me(client, credentials));
    ASSERT_TRUE(answer);
    if (row.failure) {
      ASSERT_FALSE(*answer) << row.body;
      EXPECT_EQ(answer->error(), *row.failure) << row.body;
    } else {
      ASSERT_TRUE(*answer) << row.body << ": " << device_authority::failure_name(answer->error());
      EXPECT_EQ((*answer)->account_id, row.account) << row.body;
      EXPECT_EQ((*answer)->user_id, row.user) << row.body;
    }
  }
}

TEST_F(Verification, TheBodyIsBoundedAt65536Bytes) {
  signed_in();
  auto client = make_client();
  const device_authority::NativeCredentials credentials{base::Secret(device_id())};
  const std::string head = R"({"authenticated":true,"account":{"id":"acct_1"}})";
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size(), ' '); };
  auto ask = [&] { return runtime::block_on(rt, device_authority::request_me(client, credentials)).value(); };

  server.on(std::string(kMe), json_reply(200, padded(65536)));
  EXPECT_TRUE(ask()) << "exactly the limit is read";
  server.on(std::string(kMe), json_reply(200, padded(65537)));
  EXPECT_EQ(ask(), std::unexpected(F::ResponseTooLarge));
  test_net::Reply declared = json_reply(200, padded(65537));
  declared.truncate_body_at = 100;
  server.on(std::string(kMe), declared);
  EXPECT_EQ(ask(), std::unexpected(F::ResponseTooLarge)) << "a declared length over the limit";
  test_net::Reply chunked;
  chunked.chunks = {padded(40000), std::string(30000, ' ')};
  server.on(std::string(kMe), chunked);
  EXPECT_EQ(ask(), std::unexpected(F::ResponseTooLarge)) << "an undeclared body over the limit";
}

TEST_F(Verification, ASlowReplyIsCutByTheVerificationTimeOut) {
  signed_in();
  auto client = make_client(/*verification=*/300ms);
  test_net::Reply slow = json_reply(200, kOk);
  slow.stall = true;
  server.on(std::string(kMe), slow);
  EXPECT_EQ(verify(client), std::unexpected(F::TimedOut));
  EXPECT_EQ(status_of(*client), device_authority::status_of(F::TimedOut));

  // The HTTP client's own limit is a time-out too.
  device_authority::ClientSettings settings;
  settings.service = service(/*timeout=*/300ms);
  settings.credentials = desktop_account::native_task_credentials;
  settings.clock = clock;
  auto second = device_authority::create_client(std::move(settings));
  ASSERT_TRUE(second);
  EXPECT_EQ(verify(*second), std::unexpected(F::TimedOut));
}

TEST_F(Verification, CredentialsThatCannotBeHeaderValuesAreNeverSent) {
  signed_in();
  auto client = make_client();
  server.on(std::string(kMe), json_reply(200, kOk));
  for (std::string id : {std::string("dev\x01id"), std::string("dev\nid"), std::string("dev\x7fid")}) {
    const device_authority::NativeCredentials credentials{base::Secret(id)};
    EXPECT_EQ(runtime::block_on(rt, device_authority::request_me(client, credentials)).value(),
              std::unexpected(F::Credentials));
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Verification, WithoutASignInNothingIsSent) {
  load();
  ASSERT_TRUE(desktop_account::get_device_id(handle()));
  auto client = make_client();
  server.on(std::string(kMe), json_reply(200, kOk));
  EXPECT_EQ(verify(client), std::unexpected(F::NoCredentials));
  desktop_account::testing::reset_account_state();
  EXPECT_EQ(verify(client), std::unexpected(F::Credentials)) << "the state is not loaded";
  EXPECT_EQ(server.request_count(), 0u);
}

// An accepted answer is served for less than 300 seconds after its request started, on both clocks.
TEST_F(Verification, TheCacheLastsUnder300SecondsOnBothClocks) {
  signed_in();
  auto client = make_client();
  server.on(std::string(kMe), json_reply(200, kOk));
  auto first = verify(client);
  ASSERT_TRUE(first);

  clock->advance(299s);
  auto cached = verify(client);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->account_id, "acct_1");
  EXPECT_EQ(cached->user_id, std::nullopt) << "the cache keeps no user id";
  EXPECT_EQ(cached->generation, first->generation);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(device_authority::confirm_verified_account(handle(), *first));

  clock->advance(1s);
  auto lookup = device_authority::cached_verification(client);
  ASSERT_TRUE(lookup);
  EXPECT_FALSE(*lookup) << "at 300 seconds nothing is cached";
  EXPECT_EQ(status_of(*client), device_authority::status_of(F::Expired));
  EXPECT_EQ(device_authority::confirm_verified_account(handle(), *first), std::unexpected(F::Changed));
  ASSERT_TRUE(verify(client));
  EXPECT_EQ(server.request_count(), 2u);

  // The wall clock alone set back by a second drops the answer too.
  clock->set_wall(clock->wall_now() - 1s);
  ASSERT_TRUE(verify(client));
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(Verification, OtherCredentialsThanTheCachedOnesEndTheCache) {
  signed_in();
  auto client = make_client();
  server.on(std::string(kMe), json_reply(200, kOk));
  auto first = verify(client);
  ASSERT_TRUE(first);
  {
    // The device id changes under the client without an account change (as a store edited by hand
    // would look after a reload).
    auto held = desktop_account::state();
    (*held)->device_id = base::Secret("other-device");
  }
  auto lookup = device_authority::cached_verification(client);
  EXPECT_EQ(lookup, std::unexpected(F::Changed));
  EXPECT_EQ(device_authority::confirm_verified_account(handle(), *first), std::unexpected(F::Changed));
}

TEST_F(Verification, OneRequestInFlightASecondCallerIsBusy) {
  signed_in();
  auto client = make_client(/*verification=*/10s);
  test_net::Reply slow = json_reply(200, kOk);
  slow.stall = true;
  server.on(std::string(kMe), slow);
  auto first = runtime::spawn(rt, device_authority::verify_with_clock_retry(client));
  ASSERT_TRUE(await_requests(1));

  EXPECT_EQ(verify(client), std::unexpected(F::Busy));
  EXPECT_EQ(server.request_count(), 1u);

  // Closing resets the published state: the running verification ends at once.
  device_authority::close(*client);
  auto ended = first.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(F::Changed));
  EXPECT_EQ(verify(client), std::unexpected(F::Closed));
}

TEST_F(Verification, AnAbandonedVerificationPublishesCanceled) {
  signed_in();
  auto client = make_client(/*verification=*/10s);
  test_net::Reply slow = json_reply(200, kOk);
  slow.stall = true;
  server.on(std::string(kMe), slow);
  auto first = runtime::spawn(rt, device_authority::verify_with_clock_retry(client));
  ASSERT_TRUE(await_requests(1));
  const std::uint64_t generation = client->inner.lock().value()->generation;
  first.abort();
  (void)first.wait();
  auto held = client->inner.lock();
  EXPECT_EQ((*held)->status, device_authority::status_of(F::Canceled));
  EXPECT_FALSE((*held)->in_flight);
  EXPECT_EQ((*held)->generation, generation + 1);
}

TEST_F(Verification, AnAccountChangeDuringTheRequestEndsItWithChanged) {
  signed_in();
  auto client = make_client();
  const framework::AppHandle app = handle();
  auto changed = std::make_shared<std::atomic<bool>>(false);
  server.on(std::string(kMe), [app, changed](net::Exchange& ex) -> runtime::Task<void> {
    // A new sign-in lands while the service is answering.
    auto key = desktop_account::save_credentials_if_current(app, std::nullopt);
    EXPECT_TRUE(key);
    changed->store(true);
    const std::string body = kOk;
    const net::Headers headers{{"Content-Type", "application/json"}};
    co_await ex.respond(200, headers, body);
  });
  EXPECT_EQ(verify(client), std::unexpected(F::Changed)) << "ended as soon as the change began";
  for (int i = 0; i < 500 && !changed->load(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(changed->load());
  auto lookup = device_authority::cached_verification(client);
  ASSERT_TRUE(lookup) << device_authority::failure_name(lookup.error());
  EXPECT_FALSE(*lookup) << "nothing of the old account's answer is kept";
}

// A clock seen running backwards during the request: the answer is not accepted, one retry follows
// after a pause, and a second skew gives Expired.
TEST_F(Verification, AClockSetBackDuringTheRequestIsRetriedOnce) {
  signed_in();
  auto client = make_client();
  std::shared_ptr<std::atomic<int>> skews = std::make_shared<std::atomic<int>>(1);
  auto skewing = [clock = clock, skews](net::Exchange& ex) -> runtime::Task<void> {
    if (skews->fetch_sub(1) > 0)
      clock->set_wall(clock->wall_now() - 60s);
    const std::string body = kOk;
    const net::Headers headers{{"Content-Type", "application/json"}};
    co_await ex.respond(200, headers, body);
  };
  server.on(std::string(kMe), skewing);
  auto verified = verify(client);
  ASSERT_TRUE(verified) << device_authority::failure_name(verified.error());
  EXPECT_EQ(server.request_count(), 2u);

  skews->store(2);
  clock->advance(300s);
  EXPECT_EQ(verify(client), std::unexpected(F::Expired));
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(Verification, OnlyHttpsOriginsMakeAClient) {
  for (const char* origin : {"http://account.test", "https://user@account.test", "https://account.test/api",
                             "file:///tmp/x", "not a url"}) {
    device_authority::ClientSettings settings;
    settings.service.origin = origin;
    EXPECT_FALSE(device_authority::create_client(std::move(settings))) << origin;
  }
  device_authority::ClientSettings settings;
  settings.service.origin = "https://account.test/";
  auto client = device_authority::create_client(std::move(settings));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->me_url(), "https://account.test/api/me");
}

}  // namespace
