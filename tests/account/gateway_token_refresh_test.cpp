// The gateway-token refresh: when the stored token is reused and when the account service is asked,
// what of its reply is kept, and that a token fetched for one account is never stored for another.

#include <boost/json/serialize.hpp>

#include "account_service_fixture.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"

namespace {

using namespace accttest;

constexpr std::string_view kPath = "/api/desktop/gateway-token";

std::string base64url(std::string_view bytes) {
  std::string text = base::base64_encode(bytes);
  for (char& c : text)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  return text;
}

// A token in the usual three-segment form whose payload is `payload` (JSON text).
std::string token_with(std::string_view payload) {
  return base64url(R"({"alg":"none"})") + "." + base64url(payload) + ".sig";
}
std::string token_expiring(std::int64_t exp_ms) {
  return token_with(R"({"sub":"dev","exp":)" + std::to_string(exp_ms) + "}");
}

TEST(GatewayTokenExpiry, IsTheIntegerExpOfTheSecondSegment) {
  struct Row {
    std::string token;
    std::optional<std::int64_t> exp;
  };
  const std::string padded = base64url(R"({"exp":1})") + "=";
  const std::vector<Row> rows = {
      {token_expiring(1'800'000'000'000), 1'800'000'000'000},
      {"head." + base64url(R"({"exp":42})"), 42},  // no third segment: to the end
      {token_with(R"({"exp":-5})"), -5},
      {token_with(R"({"exp":9223372036854775807})"), 9223372036854775807},
      {token_with(R"({"exp":9223372036854775808})"), std::nullopt},  // above a signed 64-bit number
      {token_with(R"({"exp":1.5})"), std::nullopt},
      {token_with(R"({"exp":1e12})"), std::nullopt},
      {token_with(R"({"exp":"1800000000000"})"), std::nullopt},
      {token_with(R"({"nbf":1})"), std::nullopt},
      {token_with(R"([1,2])"), std::nullopt},
      {token_with("not json"), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"a." + padded + ".c", std::nullopt},
      {"a.*?*.c", std::nullopt},
      {"a..c", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(device_authority::gateway_token_expiry(row.token), row.exp) << row.token;
}

class GatewayTokenRefresh : public AccountServiceTest {
 protected:
  GatewayTokenRefresh() { clock->set_wall(base::from_unix_millis(now_ms)); }

  std::optional<base::Secret> refresh(std::optional<std::string> fingerprint = std::nullopt,
                                      std::optional<std::string> expected = std::nullopt) {
    // Every exchange here is answered: the time-out only cuts short a machine that runs slowly (the
    // stalled service has its own test, with a short one).
    device_authority::RefreshOptions options{service(/*timeout=*/20s), clock};
    return device_authority::refresh_gateway_authorization(handle(), std::move(fingerprint),
                                                           std::move(expected), options);
  }
  void store_token(const std::string& token) {
    ASSERT_TRUE(desktop_account::write_gateway_token(handle(), base::Secret(token)));
  }
  std::optional<std::string> stored() {
    auto token = desktop_account::read_gateway_token(handle());
    return token ? std::optional<std::string>(token->expose()) : std::nullopt;
  }
  static std::optional<std::string> text(const std::optional<base::Secret>& s) {
    return s ? std::optional<std::string>(s->expose()) : std::nullopt;
  }
  void answer(int status, const std::string& token) {
    server.on(std::string(kPath), json_reply(status, R"({"gateway_token":")" + token + R"(","other":1})"));
  }

  const std::int64_t now_ms = 1'800'000'000'000;
  const std::int64_t threshold = device_authority::gateway_token_refresh_threshold_ms;
};

TEST_F(GatewayTokenRefresh, AStoredTokenWithAtLeast72HoursLeftIsReusedWithoutARequest) {
  signed_in();
  answer(200, "fresh-token");
  const std::string enough = token_expiring(now_ms + threshold);
  store_token(enough);
  EXPECT_EQ(text(refresh()), enough);
  EXPECT_EQ(server.request_count(), 0u);

  const std::string short_of = token_expiring(now_ms + threshold - 1);
  store_token(short_of);
  EXPECT_EQ(text(refresh()), "fresh-token");
  EXPECT_EQ(stored(), "fresh-token");
  EXPECT_EQ(server.request_count(), 1u);

  // Seconds compare below the current time in milliseconds; a token without an expiry is refreshed.
  for (const std::string& token :
       {token_expiring(now_ms / 1000 + 10 * threshold), std::string("opaque-token")}) {
    store_token(token);
    answer(200, "fresh-token");
    EXPECT_EQ(text(refresh()), "fresh-token") << token;
  }
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(GatewayTokenRefresh, TheRequestCarriesTheDeviceIdAndNothingElse) {
  signed_in();
  answer(201, "fresh-token");
  EXPECT_EQ(text(refresh()), "fresh-token") << "any 2xx with a token is accepted";
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kPath);
  EXPECT_EQ(seen[0].headers.get("x-device-id"), device_id());
  EXPECT_EQ(seen[0].headers.get("User-Agent"), device_authority::desktop_user_agent);
  EXPECT_FALSE(seen[0].headers.contains("Authorization"));
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(GatewayTokenRefresh, AReportedFingerprintDecidesWhetherToAsk) {
  signed_in();
  answer(200, "fresh-token");
  const std::string far = token_expiring(now_ms + 10 * threshold);
  store_token(far);

  EXPECT_EQ(text(refresh(std::string(64, '0'))), far) << "the store already holds a newer token";
  EXPECT_EQ(server.request_count(), 0u);

  EXPECT_EQ(text(refresh(base::sha256_hex(far))), "fresh-token") << "the reported token is replaced";
  EXPECT_EQ(server.request_count(), 1u);

  // A failed replacement never hands back the token that was reported.
  server.on(std::string(kPath), json_reply(500, ""));
  EXPECT_EQ(refresh(base::sha256_hex("fresh-token")), std::nullopt);
  EXPECT_EQ(stored(), "fresh-token");
}

TEST_F(GatewayTokenRefresh, RepliesWithoutAUsableTokenLeaveTheStoreAsItWas) {
  signed_in();
  const std::string old = token_expiring(now_ms + 1000);  // valid, but due for a refresh
  struct Row {
    test_net::Reply reply;
    const char* what;
  };
  test_net::Reply redirect = json_reply(302, "");
  redirect.headers.add("Location", server.url("/elsewhere"));
  test_net::Reply too_long =
      json_reply(200, R"({"gateway_token":"x","pad":")" + std::string(131072, 'p') + "\"}");
  const std::vector<Row> rows = {
      {json_reply(204, ""), "no body"},
      {json_reply(200, R"({"gateway_token":"has space"})"), "a space"},
      {json_reply(200, R"({"gateway_token":""})"), "empty"},
      {json_reply(200, R"({"gateway_token":42})"), "not a string"},
      {json_reply(200, R"({"token":"x"})"), "missing"},
      {json_reply(200, "not json"), "not JSON"},
      {json_reply(401, R"({"gateway_token":"x"})"), "refused"},
      {redirect, "a redirect"},
      {too_long, "over 131,072 bytes"},
  };
  for (const Row& row : rows) {
    store_token(old);
    server.on(std::string(kPath), row.reply);
    EXPECT_EQ(text(refresh()), old) << row.what << ": the stored token is still valid";
    EXPECT_EQ(stored(), old) << row.what;
  }
  EXPECT_EQ(server.request_count(), rows.size()) << "the redirect was not followed";
}

TEST_F(GatewayTokenRefresh, ASlowServiceIsCutByTheTimeOut) {
  signed_in();
  test_net::Reply slow = json_reply(200, R"({"gateway_token":"late"})");
  slow.stall = true;
  server.on(std::string(kPath), slow);
  device_authority::RefreshOptions options{service(/*timeout=*/300ms), clock};
  EXPECT_EQ(device_authority::refresh_gateway_authorization(handle(), std::nullopt, std::nullopt, options),
            std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
}

// The account changes while the request runs (the transition lock is free meanwhile): the token that
// was fetched for the old account is dropped, and so is the one that was stored.
TEST_F(GatewayTokenRefresh, ARevisionChangeBetweenFetchAndSaveDropsTheSave) {
  const std::string before = signed_in();
  store_token(token_expiring(now_ms));
  const framework::AppHandle app = handle();
  server.on(std::string(kPath), [app](net::Exchange& ex) -> runtime::Task<void> {
    auto key = desktop_account::save_credentials_if_current(app, std::nullopt);
    EXPECT_TRUE(key);
    const std::string body = R"({"gateway_token":"for-the-old-account"})";
    const net::Headers headers{{"Content-Type", "application/json"}};
    co_await ex.respond(200, headers, body);
  });
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_NE(*desktop_account::current_binding(), before);

  // Without a change in between the same reply is stored.
  answer(200, "for-this-account");
  EXPECT_EQ(text(refresh()), "for-this-account");
  EXPECT_EQ(stored(), "for-this-account");
}

TEST_F(GatewayTokenRefresh, NothingIsAskedForAnAccountThatIsNotCurrent) {
  answer(200, "fresh-token");
  EXPECT_EQ(refresh(), std::nullopt) << "not loaded";
  load();
  ASSERT_TRUE(desktop_account::get_device_id(handle()));
  EXPECT_EQ(refresh(), std::nullopt) << "no sign-in bound";
  const std::string old_key = bind();
  bind();
  EXPECT_EQ(refresh(std::nullopt, old_key), std::nullopt) << "a key from before a sign-in change";
  {
    auto broken = device_authority::testing::refresh_lock().lock();
    broken->poison();
  }
  EXPECT_EQ(refresh(), std::nullopt) << "a broken refresh lock";
  device_authority::testing::refresh_lock().clear_poison();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(text(refresh(std::nullopt, *desktop_account::current_binding().value())), "fresh-token");
}

}  // namespace
