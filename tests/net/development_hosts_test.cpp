#include "net/development_hosts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/account_service/account_service_process.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using net::HostMapping;

TEST(DevelopmentHosts, ParsesMappingsToLoopback) {
  struct Case {
    std::string text;
    std::vector<HostMapping> want;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"account.test=127.0.0.1:4431", {{"account.test", std::nullopt, "127.0.0.1", 4431}}},
      {"Account.TEST:443=127.0.0.1:4431, gateway.test=127.1.2.3:1",
       {{"account.test", 443, "127.0.0.1", 4431}, {"gateway.test", std::nullopt, "127.1.2.3", 1}}},
      {"web.test=[::1]:65535", {{"web.test", std::nullopt, "[::1]", 65535}}},
      // The same host on two ports is two mappings.
      {"a.test:443=127.0.0.1:1,a.test:8443=127.0.0.1:2",
       {{"a.test", 443, "127.0.0.1", 1}, {"a.test", 8443, "127.0.0.1", 2}}},
  };
  for (const auto& c : cases) {
    auto got = net::parse_development_hosts(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ((HostMapping{"a.test", std::nullopt, "127.0.0.1", 4431}.connect_to()), "a.test::127.0.0.1:4431");
  EXPECT_EQ((HostMapping{"a.test", 443, "[::1]", 1}.connect_to()), "a.test:443:[::1]:1");
}

TEST(DevelopmentHosts, RefusesAnythingButLoopbackAndBrokenEntries) {
  struct Case {
    std::string text, says;
  } cases[] = {
      {"account.test=10.0.0.1:443", "not a loopback address"},
      {"account.test=192.168.1.20:443", "not a loopback address"},
      {"account.test=0.0.0.0:443", "not a loopback address"},
      {"account.test=evil.example:443", "not a loopback address"},
      {"account.test=localhost:443", "not a loopback address"},  // a name may resolve anywhere
      {"account.test=[::ffff:127.0.0.1]:443", "not a loopback address"},
      {"account.test=127.0.0.01:443", "not a loopback address"},
      {"account.test=127.0.0.1.5:443", "not a loopback address"},
      {"account.test=127.0.0.1", "no port after"},
      {"account.test=127.0.0.1:0", "bad port after"},
      {"account.test=127.0.0.1:65536", "bad port after"},
      {"account.test:x=127.0.0.1:1", "bad port before"},
      {"account.test", "is not HOST[:PORT]=ADDRESS:PORT"},
      {"=127.0.0.1:1", "does not start with a host name"},
      {"127.0.0.1=127.0.0.1:1", "does not start with a host name"},
      {"a_b.test=127.0.0.1:1", "does not start with a host name"},
      {"a.test=127.0.0.1:1,A.test=127.0.0.1:2", "already mapped"},
      // One bad entry refuses the whole value, the good ones included.
      {"ok.test=127.0.0.1:1,account.test=10.0.0.1:443", "not a loopback address"},
  };
  for (const auto& c : cases) {
    auto got = net::parse_development_hosts(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.says), std::string::npos) << c.text << ": " << got.error();
  }
}

TEST(DevelopmentHosts, AppliesEachSettingOnItsOwn) {
  test_account::AccountService service;
  net::ClientOptions o;
  o.connect_to = {"kept.test::127.0.0.1:9"};
  ASSERT_TRUE(net::apply_development_hosts(o, "account.test=127.0.0.1:4431", service.ca_file().string()));
  EXPECT_EQ(o.connect_to,
            (std::vector<std::string>{"kept.test::127.0.0.1:9", "account.test::127.0.0.1:4431"}));
  EXPECT_EQ(o.extra_ca_file, service.ca_file().string());

  // A refused mapping adds no mapping; the CA still applies, and the other way round.
  net::ClientOptions bad_hosts;
  auto r = net::apply_development_hosts(bad_hosts, "account.test=10.0.0.1:1", service.ca_file().string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("LYCEO_DEV_HOSTS ignored"), std::string::npos);
  EXPECT_TRUE(bad_hosts.connect_to.empty());
  EXPECT_EQ(bad_hosts.extra_ca_file, service.ca_file().string());

  net::ClientOptions bad_ca;
  r = net::apply_development_hosts(bad_ca, "account.test=127.0.0.1:1", "/nonexistent/ca.pem");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("LYCEO_DEV_EXTRA_CA ignored"), std::string::npos);
  EXPECT_EQ(bad_ca.connect_to.size(), 1u);
  EXPECT_TRUE(bad_ca.extra_ca_file.empty());

  net::ClientOptions unset;
  EXPECT_TRUE(net::apply_development_hosts(unset, std::nullopt, std::nullopt));
  EXPECT_TRUE(unset.connect_to.empty());
  EXPECT_TRUE(unset.extra_ca_file.empty());
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  const char* name;
};

TEST(DevelopmentHosts, EnvironmentPointsTheFixedOriginAtTheStandIn) {
  test_account::AccountService service;
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  ScopedEnv hosts(net::kDevHostsVariable, service.host_mapping());
  ScopedEnv ca(net::kDevExtraCaVariable, service.ca_file().string());
  net::ClientOptions o{.connect_timeout = 20s, .timeout = 30s, .proxy = net::ProxySetting::none()};
  net::apply_development_hosts(o);
  if (!net::development_hosts_enabled()) {
    // Compiled out: the variables change nothing.
    EXPECT_TRUE(o.connect_to.empty());
    EXPECT_TRUE(o.extra_ca_file.empty());
    return;
  }
  auto client = net::Client::build(o).value();
  auto got = runtime::block_on(rt, [&]() -> runtime::Task<std::pair<int, std::string>> {
    net::Request req{.url = "https://account.test/api/auth/lyceo/providers"};
    auto r = co_await client.send(std::move(req));
    if (!r)
      co_return std::pair{0, r.error().to_string()};
    auto body = co_await r->read_all(1 << 16);
    co_return std::pair{r->status(), body.value_or("")};
  }());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 200) << got->second;
  EXPECT_EQ(got->second, R"({"providers":["google","github"]})");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Host"), "account.test");

  // A refused value leaves the client as it was.
  ScopedEnv refused(net::kDevHostsVariable, "account.test=10.1.2.3:443");
  net::ClientOptions untouched;
  net::apply_development_hosts(untouched);
  EXPECT_TRUE(untouched.connect_to.empty());
}

// The one builder of online-service clients applies the mappings whichever transport the client uses.
TEST(DevelopmentHosts, EveryOnlineServiceClientIsBuiltWithTheMappings) {
  if (!net::development_hosts_enabled())
    GTEST_SKIP() << "this build ignores the development host mappings";
  test_account::AccountService service;
  runtime::Runtime rt{runtime::Options{.workers = 1, .blocking_threads = 1}};
  ScopedEnv hosts(net::kDevHostsVariable, service.host_mapping());
  ScopedEnv ca(net::kDevExtraCaVariable, service.ca_file().string());
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own connections" : "curl");
    net::ClientOptions o{.connect_timeout = 20s, .timeout = 30s, .proxy = net::ProxySetting::none()};
    auto client =
        net::build_online_service_client(
            o, own ? std::optional<net::OwnConnectionOptions>(net::OwnConnectionOptions{}) : std::nullopt)
            .value();
    EXPECT_TRUE(client.options().connect_to.size() == 2u);
    auto got = runtime::block_on(rt, [&client]() -> runtime::Task<int> {
      net::Request request;
      request.url = "https://web.test/api/auth/lyceo/providers";
      auto r = co_await client.send(std::move(request));
      co_return r ? r->status() : 0;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 200);
  }
}

}  // namespace
