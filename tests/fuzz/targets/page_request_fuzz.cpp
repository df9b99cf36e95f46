// Fuzz target: the envelope of a page's request as the engine backend receives it from a frame's
// isolated world ({top, origin, href, document, body}, the body being the page's own text). Whatever
// reads must read again the same when written back: the payload's written text is the payload, the
// call's id text is JSON, and an envelope made of the decoded members decodes to the same request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "framework_webkitgtk/page_envelope.hpp"
#include "targets/fuzz_check.hpp"
#include "wire/json.hpp"

namespace {

namespace json = boost::json;
namespace wk = framework_webkitgtk;

std::string envelope_of(const wk::PageRequest& r) {
  json::object body;
  if (r.kind == wk::PageRequest::Kind::emit) {
    body["kind"] = "emit";
    body["event"] = r.event;
    body["payload"] = r.payload;
    if (r.target)
      body["target"] = *r.target;
  } else {
    body["kind"] = "invoke";
    body["id"] = wire::parse(r.id_json).value_or(nullptr);
    body["cmd"] = r.command;
    if (r.bytes)
      body["bytes"] = *r.bytes;
    else
      body["args"] = r.args;
  }
  json::object env{{"top", r.top},
                   {"origin", r.origin},
                   {"href", r.href},
                   {"document", r.document},
                   {"body", wire::write(body)}};
  return wire::write(env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = wk::decode_page_request(input);
  if (!decoded) {
    if (decoded.error() != wk::kMalformedRequest && decoded.error() != wk::kUnknownRequest)
      fuzz_check::fail("page_request", "an error text of its own", input, decoded.error());
    return 0;
  }
  const wk::PageRequest& r = *decoded;
  if (r.kind == wk::PageRequest::Kind::emit && !r.payload_text.empty()) {
    auto again = wire::parse(r.payload_text);
    if (!again || *again != r.payload)
      fuzz_check::fail("page_request", "the payload's text is not the payload", input, r.payload_text);
  }
  if (r.kind == wk::PageRequest::Kind::invoke && !wire::parse(r.id_json))
    fuzz_check::fail("page_request", "the id is not JSON", input, r.id_json);
  if (r.bytes_not_text)
    return 0;  // not written back: the page's value is not kept
  const std::string written = envelope_of(r);
  auto back = wk::decode_page_request(written);
  if (!back)
    fuzz_check::fail("page_request", "a written request does not read", input, written);
  const wk::PageRequest& b = *back;
  if (b.kind != r.kind || b.top != r.top || b.origin != r.origin || b.href != r.href ||
      b.document != r.document || b.id_json != r.id_json || b.command != r.command || b.args != r.args ||
      b.bytes != r.bytes || b.event != r.event || b.payload != r.payload || b.target != r.target)
    fuzz_check::fail("page_request", "a written request reads otherwise", input, written);
  return 0;
}
