// Fuzz target: what the loopback HTTP server makes of a client's bytes, and what its two handlers read
// from the parsed head. The input's head (up to the first blank line, after the stray CRLFs the server
// skips) goes to the server's head parser, which the proxy and the OAuth callback listener share; a
// head it accepts goes to the OAuth callback's request check. The bytes after the head are read as
// chunk-size lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "gateway/oauth_callback.hpp"
#include "net/server.hpp"
#include "targets/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = lyceo_gateway::oauth;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view whole = input;
  while (input.starts_with("\r\n"))
    input.remove_prefix(2);
  const std::size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return 0;
  net::RequestHead head;
  head.raw = std::string(input.substr(0, end + 4));
  head.peer = "127.0.0.1:50000";
  std::string_view body = input.substr(end + 4);

  if (net::detail::parse_request_head(head)) {
    if (head.chunked && head.content_length)
      fuzz_check::fail("http_request", "both chunked and a declared length", whole);
    static oauth::CallbackContext& context = *[] {
      auto* c = new oauth::CallbackContext;
      c->authority = "127.0.0.1:4321";
      c->state = base::Secret("StAtE_0123456789-abcdefghijklmnopqrstuvwxyz");
      return c;
    }();
    auto outcome = oauth::read_callback(head, context);
    if (outcome && outcome->kind == oauth::CallbackKind::Code && outcome->code.expose().empty())
      fuzz_check::fail("http_request", "a callback code that is empty", whole);
  }
  while (!body.empty()) {
    const std::size_t eol = body.find("\r\n");
    (void)net::detail::parse_chunk_size(body.substr(0, eol));
    if (eol == std::string_view::npos)
      break;
    body.remove_prefix(eol + 2);
  }
  return 0;
}
