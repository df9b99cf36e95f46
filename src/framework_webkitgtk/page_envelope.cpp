#include "framework_webkitgtk/page_envelope.hpp"

#include <boost/json.hpp>

#include "wire/json.hpp"

namespace framework_webkitgtk {

namespace {

namespace json = boost::json;

std::string string_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::unexpected<std::string> refuse(std::string_view why) {
  return std::unexpected(std::string(why));
}

}  // namespace

std::expected<PageRequest, std::string> decode_page_request(std::string_view text) {
  auto envelope = wire::parse(text);
  if (!envelope || !envelope->is_object())
    return refuse(kMalformedRequest);
  const auto& env = envelope->get_object();
  PageRequest out;
  const json::value* top = env.if_contains("top");
  out.top = top && top->is_bool() && top->get_bool();
  out.origin = string_member(env, "origin");
  out.href = string_member(env, "href");
  out.document = string_member(env, "document");
  const std::string body_text = string_member(env, "body");
  auto body = wire::parse(body_text);
  if (!body || !body->is_object())
    return refuse(kMalformedRequest);
  const auto& req = body->get_object();
  const std::string kind = string_member(req, "kind");
  if (kind == "emit") {
    out.kind = PageRequest::Kind::emit;
    out.event = string_member(req, "event");
    if (const json::value* payload = req.if_contains("payload")) {
      out.payload = *payload;
      if (auto written = wire::member_text(body_text, "payload"))
        out.payload_text = std::string(*written);
    }
    if (const json::value* target = req.if_contains("target"); target && target->is_string())
      out.target = std::string(target->get_string());
    return out;
  }
  if (kind != "invoke")
    return refuse(kUnknownRequest);
  out.kind = PageRequest::Kind::invoke;
  if (const json::value* id = req.if_contains("id"))
    out.id_json = wire::write(*id);
  out.command = string_member(req, "cmd");
  if (const json::value* bytes = req.if_contains("bytes")) {
    if (bytes->is_string())
      out.bytes = std::string(bytes->get_string());
    else
      out.bytes_not_text = true;
    out.args = json::object();
  } else if (const json::value* args = req.if_contains("args")) {
    out.args = *args;
  } else {
    out.args = json::object();
  }
  return out;
}

}  // namespace framework_webkitgtk
