#include "gateway/sign_out.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/panic.hpp"

namespace lyceo_gateway::account {

namespace {

using std::chrono::milliseconds;

// The quit job: its own client, then the request under the limit. Everything it holds goes when it
// returns.
bool sign_out_within(runtime::Runtime& rt, net::Url account_origin, net::Url gateway_origin,
                     std::string user_agent, SharedSecret session_token, milliseconds limit,
                     std::optional<TransportSettings> transport) {
  auto client = AccountClient::create(std::move(account_origin), std::move(gateway_origin),
                                      std::move(user_agent), std::move(transport));
  if (!client)
    return false;
  auto outcome =
      runtime::block_on(rt, runtime::timeout(limit, sign_out(std::move(*client), std::move(session_token))));
  return outcome && *outcome && **outcome;
}

}  // namespace

runtime::Task<std::expected<void, AccountFailure>> sign_out(AccountClient client,
                                                            SharedSecret session_token) {
  if (!session_token)
    co_return std::unexpected(AccountFailure{kInternal, 0});
  auto request = post_json(client, kSignOutPath, session_token.get());
  if (!request)
    co_return std::unexpected(AccountFailure{request.error(), 0});
  request->body = std::make_shared<const std::string>("{}");
  auto reply = co_await send(client, std::move(*request));
  if (!reply)
    co_return std::unexpected(AccountFailure{reply.error(), 0});
  const int status = reply->status();
  if ((status >= 200 && status <= 299) || status == 401)
    co_return std::expected<void, AccountFailure>{};
  AccountFailure failure = co_await read_reply(std::move(*reply), AccountOperation::SignOut);
  co_return std::unexpected(failure);
}

bool run_until(net::Url account_origin, net::Url gateway_origin, std::string user_agent,
               SharedSecret session_token, milliseconds limit, std::optional<TransportSettings> transport) {
  // Room for the grace, so the caller's wait cannot overflow.
  limit = std::clamp(limit, milliseconds::zero(), milliseconds::max() - kSignOutAnswerGrace);
  const auto deadline = std::chrono::steady_clock::now() + limit + kSignOutAnswerGrace;
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> thread_ended = ended->get_future();
  std::thread worker;
  try {
    worker = std::thread([answer, ended, account_origin = std::move(account_origin),
                          gateway_origin = std::move(gateway_origin), user_agent = std::move(user_agent),
                          session_token = std::move(session_token), limit,
                          transport = std::move(transport)]() mutable {
      base::set_current_thread_name("lyceo-sign-out");
      bool confirmed = false;
      std::unique_ptr<runtime::Runtime> rt;
      try {
        rt = std::make_unique<runtime::Runtime>(runtime::Options{.workers = 1, .blocking_threads = 1});
        confirmed =
            sign_out_within(*rt, std::move(account_origin), std::move(gateway_origin), std::move(user_agent),
                            std::move(session_token), limit, std::move(transport));
      } catch (...) {
        confirmed = false;
      }
      // The answer goes out before the runtime winds down; nobody may be waiting for it any more.
      answer->set_value(confirmed);
      rt.reset();
      session_token.reset();
      ended->set_value();
    });
  } catch (const std::system_error&) {
    return false;
  }
  if (answered.wait_until(deadline) != std::future_status::ready) {
    worker.detach();
    return false;
  }
  const bool confirmed = answered.get();
  // The quit goes on to end the process: a thread still tearing its runtime down while the process
  // exits races the exit's own clean-up, so it is joined when it ends within the same bound.
  if (thread_ended.wait_until(deadline) == std::future_status::ready)
    worker.join();
  else
    worker.detach();
  return confirmed;
}

}  // namespace lyceo_gateway::account
