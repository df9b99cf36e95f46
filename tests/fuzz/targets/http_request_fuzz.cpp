// Fuzz target: what the loopback HTTP server makes of a client's bytes, and what its two handlers read
// from the parsed head. The input's head (up to the first blank line, after the stray CRLFs the server
// skips) goes to the server's head parser, which the proxy and the OAuth callback listener share; a
// head it accepts goes to the OAuth callback's request check and to the proxy's admission and local
// credential check. The bytes after the head are read as chunk-size lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "gateway/oauth_callback.hpp"
#include "gateway/proxy_admission.hpp"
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

    // The proxy admits only its own authority and takes only the exact token it gave out.
    namespace proxy = lyceo_gateway::proxy;
    constexpr std::string_view kProxyHost = "127.0.0.1:4322";
    constexpr std::string_view kProxyToken = "lyceo-local-0123456789";
    constexpr std::string_view kProxyBearer = "Bearer lyceo-local-0123456789";
    if (!proxy::admission_refusal(head.raw, head.target, head.headers, kProxyHost) &&
        (head.raw.find(kProxyHost) == std::string::npos || !head.target.starts_with('/')))
      fuzz_check::fail("http_request", "the proxy admitted another authority", whole);
    if (proxy::local_credential_matches(head.raw, kProxyBearer, kProxyToken) &&
        head.raw.find(kProxyToken) == std::string::npos)
      fuzz_check::fail("http_request", "the proxy took a credential it did not give out", whole);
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
