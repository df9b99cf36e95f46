#include "gateway/provider_sign_in.hpp"

#include <array>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "gateway/credential.hpp"
#include "wire/json.hpp"

namespace lyceo_gateway::provider_sign_in {

namespace {

using account::kNetwork;

// Written in front of the message by the service's runtime, depending on what threw; one is dropped.
constexpr std::array<std::string_view, 3> kPrefixes = {"Error: ", "TypeError: ", "TimeoutError: "};

// The OAuth error codes the service appends to a refused token exchange.
constexpr std::array<std::string_view, 8> kOAuthCodes = {
    "invalid_request",        "invalid_client", "invalid_grant", "unauthorized_client",
    "unsupported_grant_type", "invalid_scope",  "access_denied", "unsupported_country_region_territory",
};

constexpr std::string_view kExchangeRefused = "Token exchange failed: 403";

bool is_refused_exchange_with_code(std::string_view line) {
  if (!line.starts_with(kExchangeRefused))
    return false;
  line.remove_prefix(kExchangeRefused.size());
  if (!line.starts_with(" (") || !line.ends_with(')'))
    return false;
  const std::string_view code = line.substr(2, line.size() - 3);
  for (auto known : kOAuthCodes)
    if (code == known)
      return true;
  return false;
}

std::uint8_t classify_line(std::string_view line) {
  if (line == kExchangeRefused)
    return kSignInForbidden;
  if (line == "System proxy resolution failed")
    return kProxyUnavailable;
  if (is_refused_exchange_with_code(line))
    return kSignInForbidden;
  if (line == "fetch failed")
    return kNetwork;
  if (line == "The operation was aborted due to timeout")
    return kOAuthTimeout;
  if (line == "OAuth callback timeout - authorization took too long")
    return kOAuthTimeout;
  if (line == "Unable to connect. Is the computer able to access the url?")
    return kNetwork;
  return kOAuthFailed;
}

}  // namespace

std::uint8_t error_index(const net::Error& failure) {
  return failure.timed_out_anywhere() ? kOAuthTimeout : kNetwork;
}

runtime::Task<std::uint8_t> read_engine_reply(net::Response reply, ReplySettings settings) {
  auto reading = reply.read_all(kReplyBodyLimit);
  auto body = co_await runtime::timeout(settings.read_time, std::move(reading));
  reply.abort();
  if (!body || !*body)
    co_return kOAuthFailed;
  co_return classify_engine_error(**body);
}

std::uint8_t classify_engine_error(std::string_view body) {
  if (body.size() > kReplyBodyLimit)
    return kOAuthFailed;
  const auto parsed = wire::parse(body);
  if (!parsed || !parsed->is_object())
    return kOAuthFailed;
  const auto& object = parsed->as_object();
  const auto* name = object.if_contains("name");
  if (name == nullptr || !name->is_string() || name->as_string() != "UnknownError")
    return kOAuthFailed;
  const auto* data = object.if_contains("data");
  if (data == nullptr || !data->is_object())
    return kOAuthFailed;
  const auto* message = data->as_object().if_contains("message");
  if (message == nullptr || !message->is_string() || message->as_string().empty())
    return kOAuthFailed;

  std::string_view line = message->as_string();
  if (const auto end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
  }
  for (auto prefix : kPrefixes) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  return classify_line(line);
}

}  // namespace lyceo_gateway::provider_sign_in
