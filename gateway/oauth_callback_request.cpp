// Which request is the browser's callback, and what it says: on its own, apart from the listener, so
// that the fuzz target builds without the server.

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "gateway/oauth_callback.hpp"

namespace lyceo_gateway::oauth {

namespace {

// One component of an application/x-www-form-urlencoded query: "+" is a space, "%XY" the byte XY, a
// "%" not followed by two hex digits stays as it is. The result never grows past its reserve, so no
// copy of a decoded secret is left behind in a freed buffer.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
               base::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 + base::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_valid_code(std::string_view code) noexcept {
  if (code.empty() || code.size() > kMaxCodeLength)
    return false;
  for (unsigned char c : code)
    if (c < 0x21 || c > 0x7E)
      return false;
  return true;
}

}  // namespace

std::optional<CallbackOutcome> read_callback(const net::RequestHead& request,
                                             const CallbackContext& context) {
  // Only the exact authority the browser was sent to: "localhost", another port or a second Host
  // header is some other page's request (DNS rebinding included).
  const auto hosts = request.headers.get_all("Host");
  if (hosts.size() != 1 || hosts[0] != context.authority)
    return std::nullopt;
  if (request.method != "GET")
    return std::nullopt;
  const std::string_view target = request.target;
  if (target.empty() || target.front() != '/')  // origin form only
    return std::nullopt;
  const std::size_t mark = target.find('?');
  if (target.substr(0, mark) != "/callback" || mark == std::string_view::npos)
    return std::nullopt;

  std::optional<base::Secret> code, state, error;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    std::optional<base::Secret>* slot = key == "code"    ? &code
                                        : key == "state" ? &state
                                        : key == "error" ? &error
                                                         : nullptr;
    if (slot == nullptr || slot->has_value())
      return std::nullopt;
    slot->emplace(form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)));
  }

  // A wrong or missing state cannot end the attempt: the request is refused and the wait goes on.
  if (!state || state->empty() || state->size() != context.state.size() ||
      !base::constant_time_equals(state->expose(), context.state.expose()))
    return std::nullopt;

  CallbackOutcome outcome;
  if (code) {
    if (!error && is_valid_code(code->expose())) {
      outcome.kind = CallbackKind::Code;
      outcome.code = std::move(*code);
    }
  } else if (error && error->expose() == "not_authorised") {
    outcome.kind = CallbackKind::NotAuthorised;
  }
  return outcome;
}

}  // namespace lyceo_gateway::oauth
