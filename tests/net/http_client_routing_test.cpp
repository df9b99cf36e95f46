// Connection overrides and an extra trusted CA: the two client options development builds use to
// reach stand-ins under the online services' own names.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using test_net::Reply;
using test_net::ScriptedServer;
namespace fs = std::filesystem;

struct Got {
  int status = 0;
  std::string body;
  std::optional<net::Error> error;
};

class ClientRouting : public ::testing::Test {
 protected:
  ClientRouting() {
    // A folder of its own for each test: curl caches a CA file's store by its path.
    std::string pattern = (fs::temp_directory_path() / "net-routing-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    ca_a_file = ca_a.write_ca_file(dir / "a");
    ca_b_file = ca_b.write_ca_file(dir / "b");
    account.on("/who", Reply{.body = "account"});
    gateway.on("/who", Reply{.body = "gateway"});
  }
  ~ClientRouting() override { fs::remove_all(dir); }

  Got get(net::ClientOptions o, const std::string& url) {
    o.proxy = net::ProxySetting::none();
    // Generous: a TLS handshake on a busy two-core machine may take seconds; the failures these
    // cases expect come at once.
    o.connect_timeout = 20s;
    o.timeout = 30s;
    auto built = net::Client::build(std::move(o));
    if (!built)
      return Got{.error = built.error()};
    auto r = runtime::block_on(rt, [&]() -> runtime::Task<Got> {
      Got g;
      net::Request req{.url = url};  // named: GCC 12 mishandles aggregate temporaries in co_await
      auto resp = co_await built->send(std::move(req));
      if (!resp) {
        g.error = resp.error();
        co_return g;
      }
      g.status = resp->status();
      auto body = co_await resp->read_all(1 << 16);
      if (body)
        g.body = *body;
      else
        g.error = body.error();
      co_return g;
    }());
    return std::move(r.value());
  }
  // The connection override that sends `host` (on `port`, or on any port) to the server.
  static std::string to(const ScriptedServer& s, const std::string& host, const std::string& port = "") {
    return host + ":" + port + ":127.0.0.1:" + std::to_string(s.port());
  }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  fs::path dir;
  test_net::TestCa ca_a, ca_b;
  std::string ca_a_file, ca_b_file;
  // Two stand-ins under CAs of their own; "elsewhere" holds a certificate for another name.
  ScriptedServer account{ScriptedServer::Options{.server = {.tls = ca_a.issue({"account.test"})}}};
  ScriptedServer gateway{ScriptedServer::Options{.server = {.tls = ca_b.issue({"gateway.test"})}}};
  ScriptedServer elsewhere{ScriptedServer::Options{.server = {.tls = ca_a.issue({"other.test"})}}};
};

TEST_F(ClientRouting, ConnectToKeepsTheRequestsOwnHost) {
  net::ClientOptions o{.ca_file = ca_a_file, .connect_to = {to(account, "account.test")}};
  // The fixed origin (port 443) reaches the stand-in; the Host header still names it.
  Got g = get(o, "https://account.test/who");
  ASSERT_FALSE(g.error) << g.error->to_string();
  EXPECT_EQ(g.body, "account");
  ASSERT_EQ(account.request_count(), 1u);
  EXPECT_EQ(account.requests()[0].headers.get("Host"), "account.test");

  // TLS checks the name of the URL, not of the address connected to.
  net::ClientOptions wrong{.ca_file = ca_a_file, .connect_to = {to(elsewhere, "account.test")}};
  Got refused = get(wrong, "https://account.test/who");
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is_connect());
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // An entry for one host and port leaves the other ports alone.
  net::ClientOptions port_only{.ca_file = ca_a_file, .connect_to = {to(account, "account.test", "8443")}};
  Got on_port = get(port_only, "https://account.test:8443/who");
  EXPECT_FALSE(on_port.error) << on_port.error->to_string();
  EXPECT_EQ(account.requests().back().headers.get("Host"), "account.test:8443");
  EXPECT_TRUE(get(port_only, "https://account.test/who").error);
  EXPECT_EQ(account.request_count(), 2u);
}

TEST_F(ClientRouting, ConnectToAnIpv6Loopback) {
  auto v6 = [&]() -> std::unique_ptr<ScriptedServer> {
    try {
      return std::make_unique<ScriptedServer>(
          ScriptedServer::Options{.server = {.address = "::1", .tls = ca_a.issue({"account.test"})}});
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  if (!v6)
    GTEST_SKIP() << "no IPv6 loopback here";
  v6->on("/who", Reply{.body = "v6"});
  net::ClientOptions o{.ca_file = ca_a_file,
                       .connect_to = {"account.test::[::1]:" + std::to_string(v6->port())}};
  Got g = get(o, "https://account.test/who");
  ASSERT_FALSE(g.error) << g.error->to_string();
  EXPECT_EQ(g.body, "v6");
}

TEST_F(ClientRouting, ExtraCaJoinsTheStoreInsteadOfReplacingIt) {
  net::ClientOptions both{.ca_file = ca_a_file,
                          .extra_ca_file = ca_b_file,
                          .connect_to = {to(account, "account.test"), to(gateway, "gateway.test")}};
  EXPECT_EQ(get(both, "https://account.test/who").body, "account");
  EXPECT_EQ(get(both, "https://gateway.test/who").body, "gateway");

  net::ClientOptions only_a = both;
  only_a.extra_ca_file.clear();
  EXPECT_TRUE(get(only_a, "https://gateway.test/who").error);

  // On top of the system's store (which knows neither test CA) and of a PEM text.
  net::ClientOptions system{.extra_ca_file = ca_b_file, .connect_to = both.connect_to};
  EXPECT_EQ(get(system, "https://gateway.test/who").body, "gateway");
  EXPECT_TRUE(get(system, "https://account.test/who").error);
  net::ClientOptions pem{
      .ca_pem = ca_b.certificate_pem(), .extra_ca_file = ca_a_file, .connect_to = both.connect_to};
  EXPECT_EQ(get(pem, "https://account.test/who").body, "account");
  EXPECT_EQ(get(pem, "https://gateway.test/who").body, "gateway");
}

TEST_F(ClientRouting, UnusableExtraCaFailsTheBuild) {
  std::ofstream(dir / "empty.pem") << "not a certificate\n";
  for (std::string path : {(dir / "missing.pem").string(), (dir / "empty.pem").string()}) {
    auto built = net::Client::build({.extra_ca_file = path});
    ASSERT_FALSE(built) << path;
    EXPECT_EQ(built.error().kind(), net::ErrorKind::builder);
  }
}

}  // namespace
