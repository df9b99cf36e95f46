#pragma once
// The envelope of a page's request as its frame's isolated world forwards it: {top, origin, href,
// document, body}, where `body` is the text the page itself wrote ({kind: "invoke", id, cmd, args |
// bytes} or {kind: "emit", event, payload[, target]}). The outer members are the isolated world's,
// out of reach of page code; everything in the body is the page's. Free of GTK and WebKit.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace framework_webkitgtk {

// What a page answers for an envelope it cannot read, and for a body of another kind.
inline constexpr std::string_view kMalformedRequest = "malformed request";
inline constexpr std::string_view kUnknownRequest = "unknown request";

struct PageRequest {
  enum class Kind { invoke, emit };
  Kind kind = Kind::invoke;
  // Written by the isolated world: whether the frame is the page's main frame, the frame's origin as
  // the engine reported it and its address, and the mark of the document that made the request.
  bool top = false;
  std::string origin;
  std::string href;
  std::string document;

  // A call: its id as JSON text (echoed in the answer), the command and its arguments ({} when the
  // page sent none), or a raw payload as base64 text.
  std::string id_json = "null";
  std::string command;
  boost::json::value args;
  std::optional<std::string> bytes;
  bool bytes_not_text = false;  // "bytes" was there but not a string

  // An event: its name, its payload (null when missing) with the text the page wrote for it, and the
  // target the page named.
  std::string event;
  boost::json::value payload;
  std::string payload_text;
  std::optional<std::string> target;
};

// Reads an envelope: kMalformedRequest when it or its body is not a JSON object, kUnknownRequest for a
// body of another kind.
std::expected<PageRequest, std::string> decode_page_request(std::string_view text);

}  // namespace framework_webkitgtk
