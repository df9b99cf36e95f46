// libcurl opened on the first transfer: building clients opens nothing, a library that cannot be used
// fails each transfer with the reason (never a crash), and the real one then serves the same client.
// Its own program: the library a process opens stays open, so no other test may have opened it first.

#include "net/curl_on_demand.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fixtures/net/scripted_server.hpp"
#include "fixtures/net/test_ca.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace {

using runtime::Task;
using test_net::Reply;
using test_net::ScriptedServer;
using ::testing::HasSubstr;

constexpr const char* kCurl = "libcurl.so.4";

bool curl_is_open() {
  void* lib = ::dlopen(kCurl, RTLD_NOW | RTLD_NOLOAD);
  if (lib != nullptr)
    ::dlclose(lib);
  return lib != nullptr;
}

struct Fetched {
  std::expected<net::Response, net::Error> response;
  std::string body;
};

Task<Fetched> fetch(net::Client client, net::Request request) {
  auto r = co_await client.send(std::move(request));
  Fetched f{std::move(r), {}};
  if (f.response) {
    auto body = co_await f.response->read_all(1 << 20);
    f.body = body ? *body : "(body failed: " + body.error().to_string() + ")";
  }
  co_return f;
}

Fetched run(runtime::Runtime& rt, Task<Fetched> task) {
  auto r = runtime::block_on(rt, std::move(task));
  if (!r)
    throw std::runtime_error("task failed: " + r.error().message);
  return std::move(*r);
}

// The descriptor numbers open now.
std::set<int> open_descriptors() {
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    out.insert(std::stoi(entry.path().filename().string()));
  return out;
}

TEST(CurlOnDemand, OpensOnTheFirstTransferAndReportsAnUnusableLibrary) {
  ASSERT_FALSE(curl_is_open()) << "the program must not link libcurl";
  const std::set<int> at_start = open_descriptors();
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  test_net::TestCa ca;
  ScriptedServer tls{
      ScriptedServer::Options{.server = {.tls = ca.issue({"account.test"})}, .host = "account.test"}};
  tls.on("/api", Reply{.body = "secure"});
  ScriptedServer plain;
  plain.on("/api", Reply{.body = "plain"});
  const auto dir =
      std::filesystem::temp_directory_path() / ("net-curl-on-demand-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  // The development start's client: the extra CA joins curl's default bundle, found at the first
  // transfer, not here.
  auto extra_ca =
      net::Client::build({.proxy = net::ProxySetting::none(),
                          .extra_ca_file = ca.write_ca_file(dir),
                          .resolve = {test_net::resolve_to_loopback("account.test", tls.port())}});
  ASSERT_TRUE(extra_ca) << extra_ca.error().to_string();
  auto direct = net::Client::build({.proxy = net::ProxySetting::none()});
  ASSERT_TRUE(direct);
  EXPECT_FALSE(curl_is_open());

  struct Case {
    const char* library;
    const char* reason;
  };
  for (const Case& c : {Case{"libcurl-absent.so.4", "libcurl could not be loaded: libcurl-absent.so.4"},
                        Case{"libm.so.6", "libcurl could not be loaded: libm.so.6 has no curl_"}}) {
    SCOPED_TRACE(c.library);
    ASSERT_TRUE(net::detail::use_curl_library(c.library));
    for (int attempt = 0; attempt < 2; ++attempt) {
      for (auto* client : {&*extra_ca, &*direct}) {
        auto got = run(rt, fetch(*client, {.url = client == &*direct ? plain.url("/api") : tls.url("/api")}));
        ASSERT_FALSE(got.response);
        EXPECT_EQ(got.response.error().kind(), net::ErrorKind::builder);
        EXPECT_THAT(got.response.error().to_string(), HasSubstr(c.reason));
      }
    }
    auto reason = net::detail::curl_load_error();
    ASSERT_TRUE(reason);
    EXPECT_THAT(*reason, HasSubstr(c.reason));
  }
  EXPECT_EQ(tls.request_count() + plain.request_count(), 0u);

  // The same clients once the library is there: nothing of the failed attempts stays in their way.
  ASSERT_TRUE(net::detail::use_curl_library(kCurl));
  auto secure = run(rt, fetch(*extra_ca, {.url = tls.url("/api")}));
  ASSERT_TRUE(secure.response) << secure.response.error().to_string();
  EXPECT_EQ(secure.body, "secure");
  auto direct_got = run(rt, fetch(*direct, {.url = plain.url("/api")}));
  ASSERT_TRUE(direct_got.response) << direct_got.response.error().to_string();
  EXPECT_EQ(direct_got.body, "plain");
  EXPECT_TRUE(curl_is_open());
  EXPECT_FALSE(net::detail::curl_load_error());
  // The library in use stays in use.
  EXPECT_FALSE(net::detail::use_curl_library("libcurl-absent.so.4"));
  EXPECT_FALSE(net::detail::curl_load_error());
  std::filesystem::remove_all(dir);

  // The sockets curl keeps for itself (a multi handle's wake-up pair) are close-on-exec, so a program
  // started later keeps none of them.
  int own = 0;
  for (int fd : open_descriptors()) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (at_start.contains(fd) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.ss_family != AF_UNIX)
      continue;
    ++own;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "curl's descriptor " << fd;
  }
  EXPECT_GE(own, 1);
}

}  // namespace
