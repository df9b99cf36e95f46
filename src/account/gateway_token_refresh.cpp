#include "account/gateway_token_refresh.hpp"

#include <array>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "logging/logging.hpp"
#include "net/development_hosts.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace device_authority {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::device_authority";

struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { base::wipe(text); }
};

std::int64_t now_unix_millis(const base::Clock& clock) {
  const std::int64_t ms = base::unix_millis(clock.wall_now());
  return ms < 0 ? 0 : ms;
}

// Whether the stored token can be used as it is (no fingerprint was reported).
bool still_long_enough(std::string_view token, const base::Clock& clock) {
  auto exp = gateway_token_expiry(token);
  if (!exp)
    return false;
  const std::int64_t now = now_unix_millis(clock);
  if (now > std::numeric_limits<std::int64_t>::max() - gateway_token_refresh_threshold_ms)
    return false;
  return *exp >= now + gateway_token_refresh_threshold_ms;
}

runtime::Task<std::optional<base::Secret>> request_token(net::Client client, net::Request request) {
  auto sent = co_await client.send(std::move(request));
  if (!sent)
    co_return std::nullopt;
  net::Response& response = *sent;
  if (response.status() < 200 || response.status() > 299) {
    LOG_WARN_WITH(kTarget, logging::fields("status", response.status()), "Gateway token refresh rejected");
    co_return std::nullopt;
  }
  if (auto declared = response.content_length(); declared && *declared > max_gateway_token_reply)
    co_return std::nullopt;
  auto read = co_await response.read_all(max_gateway_token_reply);
  if (!read)
    co_return std::nullopt;
  WipedText body(std::move(*read));
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body.text, ec);
  if (ec || !parsed.is_object())
    co_return std::nullopt;
  const boost::json::value* member = parsed.as_object().if_contains("gateway_token");
  std::optional<base::Secret> token;
  if (member != nullptr && member->is_string()) {
    const boost::json::string& text = member->get_string();
    if (desktop_account::valid_gateway_token(std::string_view(text.data(), text.size())))
      token.emplace(std::string_view(text.data(), text.size()));
  }
  // The parsed copy holds the token too.
  if (auto* object = parsed.if_object()) {
    if (auto* m = object->if_contains("gateway_token"); m != nullptr && m->is_string())
      base::wipe(m->get_string().data(), m->get_string().size());
  }
  co_return token;
}

}  // namespace

std::optional<std::int64_t> gateway_token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  std::string_view segment = token.substr(first + 1);
  if (const auto second = segment.find('.'); second != std::string_view::npos)
    segment = segment.substr(0, second);
  auto decoded = base::base64url_decode(segment);
  if (!decoded)
    return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value payload = boost::json::parse(*decoded, ec);
  if (ec || !payload.is_object())
    return std::nullopt;
  const boost::json::value* exp = payload.as_object().if_contains("exp");
  if (exp == nullptr)
    return std::nullopt;
  if (exp->is_int64())
    return exp->get_int64();
  if (exp->is_uint64() &&
      exp->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(exp->get_uint64());
  return std::nullopt;
}

std::string gateway_token_fingerprint(std::string_view token) {
  return base::sha256_hex(token);
}

std::optional<CapturedAccount> capture_account(const desktop_account::NativeAccountState& held) {
  auto snapshot = desktop_account::credential_snapshot(held);
  if (!snapshot || !*snapshot)
    return std::nullopt;
  return CapturedAccount{desktop_account::binding_key(held), std::move(**snapshot)};
}

std::optional<base::Secret> gateway_token_request(const CapturedAccount& captured,
                                                  const AccountService& service) {
  if (!check_account_origin(service.origin))
    return std::nullopt;
  net::ClientOptions options = service.http;
  // A redirect would carry the device id wherever the reply points.
  options.max_redirects = 0;
  options.redirect_check = nullptr;
  if (!options.timeout)
    options.timeout = std::chrono::milliseconds(10'000);
  auto client = net::build_online_service_client(std::move(options));
  if (!client)
    return std::nullopt;
  net::Request request;
  request.method = "POST";
  request.url = net::Url::parse(service.origin)->origin().serialize() + std::string(gateway_token_path);
  request.headers.add("x-device-id", std::string(captured.device_id.expose()));
  request.headers.add("User-Agent", std::string(desktop_user_agent));
  // The exchange runs on a runtime of this thread's own, never on the application's workers.
  runtime::Runtime rt(runtime::Options{.workers = 1, .blocking_threads = 1});
  auto result = runtime::block_on(rt, request_token(std::move(*client), std::move(request)));
  rt.shutdown();
  if (!result)
    return std::nullopt;
  return std::move(*result);
}

namespace testing {
base::Mutex<>& refresh_lock() {
  // Outermost of the account's locks and taken by nothing else, so it needs no rank.
  static base::Mutex<> m;
  return m;
}
}  // namespace testing

std::optional<base::Secret> refresh_gateway_authorization(const framework::AppHandle& app,
                                                          std::optional<std::string> fingerprint,
                                                          std::optional<std::string> expected_binding) {
  RefreshOptions options{production_account_service(), base::system_clock()};
  return refresh_gateway_authorization(app, std::move(fingerprint), std::move(expected_binding), options);
}

std::optional<base::Secret> refresh_gateway_authorization(const framework::AppHandle& app,
                                                          std::optional<std::string> fingerprint,
                                                          std::optional<std::string> expected_binding,
                                                          const RefreshOptions& options) {
  const base::Clock& clock = options.clock ? *options.clock : *base::system_clock();
  auto refresh = testing::refresh_lock().lock();
  if (!refresh)
    return std::nullopt;
  std::optional<CapturedAccount> captured;
  std::optional<base::Secret> stored;
  {
    auto transition = desktop_account::hold_transition();
    if (!transition)
      return std::nullopt;
    {
      auto held = desktop_account::state();
      if (!held)
        return std::nullopt;
      if (expected_binding && desktop_account::binding_key(**held) != *expected_binding)
        return std::nullopt;
      captured = capture_account(**held);
      if (!captured)
        return std::nullopt;
    }
    stored = desktop_account::read_gateway_token(app);
    if (fingerprint) {
      if (stored && gateway_token_fingerprint(stored->expose()) != *fingerprint)
        return stored;  // the store already holds a newer token than the one reported
    } else if (stored && still_long_enough(stored->expose(), clock)) {
      return stored;
    }
  }

  LOG_INFO_WITH(kTarget, logging::fields("rejected", fingerprint.has_value()),
                "Refreshing device gateway authorization");
  std::optional<base::Secret> fresh;
  try {
    std::thread worker([&] {
      try {
        fresh = gateway_token_request(*captured, options.service);
      } catch (...) {
        fresh.reset();
      }
    });
    worker.join();
  } catch (const std::exception& e) {
    LOG_WARN_WITH(kTarget, logging::fields("error", e.what()),
                  "The gateway token refresh could not start its thread");
    return std::nullopt;
  }

  // A token the local service reported for replacement is never handed back.
  std::optional<base::Secret> previous = fingerprint ? std::nullopt : std::move(stored);
  auto transition = desktop_account::hold_transition();
  if (!transition)
    return previous;
  auto held = desktop_account::state();
  if (!held)
    return previous;
  auto result = save_refreshed_gateway_token(*captured, **held, std::move(previous), std::move(fresh), app);
  held->unlock();
  transition->release();
  return result;
}

}  // namespace device_authority
