#pragma once
// The dictation commands: each turns its arguments into one request for a native dictation service
// ({"action", "account", ...}) and the service's answer into its reply. This build has no such
// service: after the main-window guard both bridges answer "Desktop dictation currently requires
// macOS". The commands keep no state, touch no file and send no event.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "voice/dictation.hpp"

namespace dictation {

// A dictation service where a platform has one. None is managed in this build; a test manages one
// (as std::shared_ptr<DictationService>) to stand in for it.
class DictationService {
 public:
  virtual ~DictationService() = default;
  // The answer to a request whose answer is a value, as JSON.
  virtual std::expected<boost::json::value, std::string> request(const boost::json::object& request) = 0;
  // The completion flag of a request whose answer is one.
  virtual std::expected<bool, std::string> command(const boost::json::object& request) = 0;
};

// Between two "prepared" questions while a preparation is not finished.
inline constexpr std::chrono::milliseconds prepare_poll{100};

runtime::Task<std::expected<boost::json::value, std::string>> bridge_value(boost::json::object request,
                                                                           framework::AppHandle app,
                                                                           framework::Webview webview);
// The typed answer.
template <class T>
runtime::Task<std::expected<T, std::string>> bridge_request(boost::json::object request,
                                                            framework::AppHandle app,
                                                            framework::Webview webview) {
  auto value = co_await bridge_value(std::move(request), std::move(app), std::move(webview));
  if (!value)
    co_return std::unexpected(std::move(value.error()));
  auto typed = wire::from_value<T>(*value);
  if (!typed)
    co_return std::unexpected(std::move(typed.error().message));
  co_return std::move(*typed);
}
runtime::Task<std::expected<bool, std::string>> bridge_command(boost::json::object request,
                                                               framework::AppHandle app,
                                                               framework::Webview webview);

// The request of a command: "action", "account" and the further keys, absent ones as null.
boost::json::object make_request(std::string_view action, const std::optional<std::string>& account);

runtime::Task<std::expected<DictationStatus, std::string>> status(framework::AppHandle app,
                                                                  framework::Webview webview,
                                                                  std::string account);
runtime::Task<std::expected<void, std::string>> prepare(framework::AppHandle app, framework::Webview webview,
                                                        std::string account, std::string token);
runtime::Task<std::expected<DictationStatus, std::string>> start(framework::AppHandle app,
                                                                 framework::Webview webview,
                                                                 std::string account, std::string token);
runtime::Task<std::expected<DictationStatus, std::string>> activate(framework::AppHandle app,
                                                                    framework::Webview webview,
                                                                    std::optional<std::string> account);
runtime::Task<std::expected<DictationStatus, std::string>> update(framework::AppHandle app,
                                                                  framework::Webview webview,
                                                                  std::string account, std::string revision,
                                                                  DictationPreferences preferences);
// "permissions", "stop", "cancel", "dismiss": a request with the account (and the token where given);
// the flag is not read.
runtime::Task<std::expected<void, std::string>> flag_command(framework::AppHandle app,
                                                             framework::Webview webview,
                                                             std::string_view action, std::string account,
                                                             std::optional<std::string> token);
runtime::Task<std::expected<std::vector<DictationRecord>, std::string>> records(framework::AppHandle app,
                                                                                framework::Webview webview,
                                                                                std::string account);
runtime::Task<std::expected<DictationAudio, std::string>> audio(framework::AppHandle app,
                                                                framework::Webview webview,
                                                                std::string account, std::string id);
runtime::Task<std::expected<void, std::string>> remove(framework::AppHandle app, framework::Webview webview,
                                                       std::string account, std::optional<std::string> id);

}  // namespace dictation
