// Ending a student's session on the stand-in account service: the request, the statuses that count
// as signed out, the failures, and the bounded blocking form used at quit.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "account_service_process.hpp"
#include "gateway/sign_out.hpp"

namespace {

using namespace std::chrono_literals;
namespace account = lyceo_gateway::account;
using account::AccountClient;
using account::TransportSettings;
using lyceo_gateway::SharedSecret;
using lyceo_gateway::account::AccountFailure;

net::Url url(std::string_view text) {
  return net::Url::parse(text).value();
}

// Whether a thread of this process carries `name`.
bool thread_named(std::string_view name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr)
    return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      found = true;
  }
  ::closedir(dir);
  return found;
}

class SignOut : public ::testing::Test {
 protected:
  TransportSettings transport() const {
    return TransportSettings{.ca_file = service.ca_file().string(),
                             .connect_to = {service.connect_to_entry()}};
  }
  AccountClient client() const {
    return AccountClient::create(url("https://account.test"), url("https://gateway.test"),
                                 std::string(account::kUserAgent), transport())
        .value();
  }
  std::expected<void, AccountFailure> sign_out(SharedSecret token) {
    auto r = runtime::block_on(rt, account::sign_out(client(), std::move(token)));
    if (!r)
      throw std::runtime_error("task failed: " + r.error().message);
    return *r;
  }
  // A real session of the stand-in, opened by a user-name sign-in.
  SharedSecret signed_in_token() {
    auto opened = runtime::block_on(rt, [this]() -> runtime::Task<SharedSecret> {
      const AccountClient c = client();
      auto request = account::post_json(c, account::kUsernameSignInPath).value();
      request.body =
          std::make_shared<const std::string>(R"({"username":"alice_01","password":"correct horse"})");
      auto reply = co_await account::send(c, std::move(request));
      if (!reply || reply->status() != 200)
        co_return nullptr;
      auto token = account::session_token_from_reply(*reply);
      co_return token ? lyceo_gateway::make_shared_secret(std::move(*token)) : nullptr;
    });
    if (!opened || !*opened)
      throw std::runtime_error("the stand-in did not sign alice in");
    return *opened;
  }
  bool run_until(SharedSecret token, std::chrono::milliseconds limit,
                 std::string_view origin = "https://account.test") {
    return account::run_until(url(origin), url("https://gateway.test"), std::string(account::kUserAgent),
                              std::move(token), limit, transport());
  }

  test_account::AccountService service;
  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
};

TEST_F(SignOut, EndsTheSessionWithOneBearerRequest) {
  const SharedSecret token = signed_in_token();
  ASSERT_TRUE(sign_out(token));
  const auto sent = service.requests(account::kSignOutPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(token->expose()));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("User-Agent"), std::string(account::kUserAgent));
  // The session is gone on the service: the same token now signs out as unknown, which still counts.
  ASSERT_TRUE(sign_out(token));
  EXPECT_EQ(service.requests(account::kSignOutPath).size(), 2u);
}

TEST_F(SignOut, RepliesMapToSuccessOrTheSignOutFailure) {
  struct Case {
    const char* scenario;
    std::expected<void, AccountFailure> expected;
  };
  const Case cases[] = {
      {R"({"status":204,"noBody":true})", {}},
      {R"({"status":200,"rawBody":"not even json"})", {}},
      {R"({"status":401,"code":"UNAUTHORIZED"})", {}},
      {R"({"status":500})", std::unexpected(AccountFailure{10, 0})},
      {R"({"status":429,"code":"TOO_SOON","retryAfter":"12"})", std::unexpected(AccountFailure{9, 12})},
      {R"({"status":429,"code":"TOO_SOON"})", std::unexpected(AccountFailure{9, 30})},
      {R"({"status":302,"headers":{"Location":"https://elsewhere.test/"}})",
       std::unexpected(AccountFailure{12, 0})},
      {R"({"reset":true})", std::unexpected(AccountFailure{11, 0})},
  };
  for (const auto& c : cases) {
    service.set_scenario(std::string(R"({"POST /api/auth/sign-out":)") + c.scenario + "}");
    EXPECT_EQ(sign_out(lyceo_gateway::make_shared_secret(base::Secret("tok-1"))), c.expected) << c.scenario;
  }
}

TEST_F(SignOut, ATokenThatCannotBeSentFailsBeforeAnyRequest) {
  EXPECT_EQ(sign_out(nullptr), std::unexpected(AccountFailure{41, 0}));
  EXPECT_EQ(sign_out(lyceo_gateway::make_shared_secret(base::Secret("tok\r\nX-Evil: 1"))),
            std::unexpected(AccountFailure{41, 0}));
  EXPECT_TRUE(service.requests(account::kSignOutPath).empty());
}

TEST_F(SignOut, AtQuitOnlyAConfirmationInTimeIsTrue) {
  struct Case {
    const char* scenario;
    bool confirmed;
  };
  const Case cases[] = {
      {R"(null)", true},  // the normal reply: 200 for a real session
      {R"({"status":204,"noBody":true,"delayMs":150})", true},
      {R"({"status":401})", true},
      {R"({"status":500})", false},
      {R"({"status":429,"code":"TOO_SOON","retryAfter":"5"})", false},
  };
  for (const auto& c : cases) {
    service.set_scenario(std::string(R"({"POST /api/auth/sign-out":[)") + c.scenario + "]}");
    EXPECT_EQ(run_until(signed_in_token(), 5s), c.confirmed) << c.scenario;
  }
}

TEST_F(SignOut, AtQuitAServiceThatNeverAnswersCostsTheLimitAndAFifthOfASecondAtMost) {
  // The HTTP engine's own thread starts with the process's first request and takes the name of the
  // thread that made it; a request from here first keeps that name off it.
  runtime::block_on(rt, [this]() -> runtime::Task<void> {
    const AccountClient c = client();
    auto request = account::get_json(c, account::kProvidersPath).value();
    (void)co_await account::send(c, std::move(request));
  });
  ASSERT_FALSE(thread_named("lyceo-sign-out"));
  service.set_scenario(R"({"POST /api/auth/sign-out":{"stall":"head"}})");
  std::atomic<bool> seen{false};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done && !seen) {
      seen = thread_named("lyceo-sign-out");
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const bool confirmed = run_until(lyceo_gateway::make_shared_secret(base::Secret("tok-1")), 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  watcher.join();
  EXPECT_FALSE(confirmed);
  EXPECT_TRUE(seen) << "the request runs on its own named thread";
  EXPECT_GE(took, 300ms);
  // The wait ends at limit + 200 ms. A wait for the service itself would end only at the transport's
  // own time-out (20 s for the whole exchange): the bound sits far below it, with room for a loaded
  // machine's scheduling.
  static_assert(300ms + account::kSignOutAnswerGrace + 2s < account::kTotalTimeout / 4);
  EXPECT_LT(took, 300ms + account::kSignOutAnswerGrace + 2s);
  EXPECT_EQ(service.requests(account::kSignOutPath).size(), 1u);
  // The detached thread ends by itself once its limit has passed.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (thread_named("lyceo-sign-out") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(thread_named("lyceo-sign-out"));
}

TEST_F(SignOut, AtQuitAnOriginThatIsNotHttpsIsFalseAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      run_until(lyceo_gateway::make_shared_secret(base::Secret("tok-1")), 5s, "http://account.test"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(service.requests(account::kSignOutPath).empty());
}

}  // namespace
