// The dictation commands and their two bridges.

#include "voice/dictation_commands.hpp"

#include "base/result.hpp"
#include "computer/main_app_guard.hpp"
#include "runtime/time_source.hpp"
#include "wire/wire.hpp"

namespace dictation {
namespace {

std::shared_ptr<DictationService> service_of(const framework::AppHandle& app) {
  if (const auto managed = app.try_state<std::shared_ptr<DictationService>>())
    return *managed;
  return nullptr;
}

boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

boost::json::object with_token(std::string_view action, const std::string& account,
                               const std::string& token) {
  auto request = make_request(action, account);
  request["token"] = token;
  return request;
}

}  // namespace

boost::json::object make_request(std::string_view action, const std::optional<std::string>& account) {
  return boost::json::object{{"action", action}, {"account", text_or_null(account)}};
}

runtime::Task<std::expected<boost::json::value, std::string>> bridge_value(boost::json::object request,
                                                                           framework::AppHandle app,
                                                                           framework::Webview webview) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto service = service_of(app);
  if (!service)
    co_return base::fail(requires_macos);
  co_return service->request(request);
}

runtime::Task<std::expected<bool, std::string>> bridge_command(boost::json::object request,
                                                               framework::AppHandle app,
                                                               framework::Webview webview) {
  if (auto allowed = computer::policy::require_main_app(webview); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto service = service_of(app);
  if (!service)
    co_return base::fail(requires_macos);
  co_return service->command(request);
}

runtime::Task<std::expected<DictationStatus, std::string>> status(framework::AppHandle app,
                                                                  framework::Webview webview,
                                                                  std::string account) {
  auto request = make_request("status", account);
  auto answer = co_await bridge_request<DictationStatus>(std::move(request), app, webview);
  co_return answer;
}

runtime::Task<std::expected<void, std::string>> prepare(framework::AppHandle app, framework::Webview webview,
                                                        std::string account, std::string token) {
  // Requests are named before each co_await: a temporary in a co_await expression is not safe with
  // this compiler.
  auto first = with_token("prepare", account, token);
  auto done = co_await bridge_command(std::move(first), app, webview);
  // Until the service says the preparation is finished, or fails; the guard runs for every question.
  auto time = runtime::default_time();
  while (done && !*done) {
    co_await time->sleep(prepare_poll);
    auto again = with_token("prepared", account, token);
    done = co_await bridge_command(std::move(again), app, webview);
  }
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<DictationStatus, std::string>> start(framework::AppHandle app,
                                                                 framework::Webview webview,
                                                                 std::string account, std::string token) {
  auto request = with_token("start", account, token);
  auto answer = co_await bridge_request<DictationStatus>(std::move(request), app, webview);
  co_return answer;
}

runtime::Task<std::expected<DictationStatus, std::string>> activate(framework::AppHandle app,
                                                                    framework::Webview webview,
                                                                    std::optional<std::string> account) {
  auto request = make_request("activate", account);
  auto answer = co_await bridge_request<DictationStatus>(std::move(request), app, webview);
  co_return answer;
}

runtime::Task<std::expected<DictationStatus, std::string>> update(framework::AppHandle app,
                                                                  framework::Webview webview,
                                                                  std::string account, std::string revision,
                                                                  DictationPreferences preferences) {
  auto request = make_request("update", account);
  request["revision"] = revision;
  request["preferences"] = wire::to_value(preferences);
  auto answer = co_await bridge_request<DictationStatus>(std::move(request), app, webview);
  co_return answer;
}

runtime::Task<std::expected<void, std::string>> flag_command(framework::AppHandle app,
                                                             framework::Webview webview,
                                                             std::string_view action, std::string account,
                                                             std::optional<std::string> token) {
  auto request = make_request(action, account);
  if (token)
    request["token"] = *token;
  auto done = co_await bridge_command(std::move(request), app, webview);
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<std::vector<DictationRecord>, std::string>> records(framework::AppHandle app,
                                                                                framework::Webview webview,
                                                                                std::string account) {
  auto request = make_request("records", account);
  auto answer = co_await bridge_request<std::vector<DictationRecord>>(std::move(request), app, webview);
  co_return answer;
}

runtime::Task<std::expected<DictationAudio, std::string>> audio(framework::AppHandle app,
                                                                framework::Webview webview,
                                                                std::string account, std::string id) {
  auto request = make_request("audio", account);
  request["id"] = id;
  auto answer = co_await bridge_request<DictationAudio>(std::move(request), app, webview);
  co_return answer;
}

runtime::Task<std::expected<void, std::string>> remove(framework::AppHandle app, framework::Webview webview,
                                                       std::string account, std::optional<std::string> id) {
  auto request = make_request("remove", account);
  // No id: every saved recording of the account.
  request["id"] = text_or_null(id);
  auto done = co_await bridge_command(std::move(request), app, webview);
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace dictation
