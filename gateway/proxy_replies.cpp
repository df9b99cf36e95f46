#include "gateway/proxy_replies.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/text.hpp"

namespace lyceo_gateway::proxy {

namespace json = boost::json;

std::string_view Response::text() const noexcept {
  if (const auto* s = std::get_if<std::string>(&body))
    return *s;
  return {};
}

ErrorKind system_proxy_failure(std::uint8_t kind) {
  static constexpr std::string_view kMessage = "The system network route could not be resolved";
  switch (kind) {
    case 0:
      return {502, "system_proxy_unavailable", kMessage};
    case 1:
      return {504, "system_proxy_timeout", kMessage};
    case 2:
      return {502, "system_proxy_unsupported", kMessage};
    default:
      return {429, "system_proxy_busy", kMessage};
  }
}

Response error_response(std::string_view route, std::uint16_t status, std::string_view code,
                        std::string_view message) {
  // Members are inserted in byte order of their names; Boost.JSON keeps insertion order and writes
  // compact text.
  json::object body;
  if (route == labels::kMessages) {
    json::object error;
    error["message"] = message;
    error["type"] = code;
    body["error"] = std::move(error);
    body["type"] = "error";
  } else if (route == labels::kLatex) {
    body["code"] = code;
    body["compilationTime"] = 0;
    body["compiler"] = "latexmk";
    body["error"] = message;
    body["final"] = true;
    body["log"] = "";
    body["message"] = message;
    body["success"] = false;
  } else {
    json::object error;
    error["code"] = code;
    error["message"] = message;
    error["type"] = code;
    body["error"] = std::move(error);
  }
  Response r;
  r.status = status;
  r.headers.add("Content-Type", "application/json");
  r.body = json::serialize(body);
  return r;
}

RouteOutcome error_reply(std::string_view route, std::uint16_t status, std::string_view code,
                         std::string_view message) {
  RouteOutcome out;
  out.response = error_response(route, status, code, message);
  out.route = route;
  out.close_connection = code == errors::kLocalAuth.code;
  return out;
}

RouteOutcome gateway_unreachable(std::string_view route, std::uint8_t attempts) {
  RouteOutcome out = error_reply(route, errors::kGatewayUnreachable);
  out.attempts = attempts;
  return out;
}

Response reply_from_parts(std::uint16_t status, net::Headers headers, std::string body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Response reply_from_parts(std::uint16_t status, net::Headers headers, std::unique_ptr<BodyStream> body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  if (body)
    r.body = std::move(body);
  return r;
}

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value)
    return false;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E))
      return false;
  }
  std::string_view type = value->substr(0, value->find(';'));
  return base::ascii_iequals(base::trim(type), "application/json");
}

std::optional<std::string_view> header_value(const net::Headers& headers, std::string_view name) {
  return headers.get(name);
}

}  // namespace lyceo_gateway::proxy
