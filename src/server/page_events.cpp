// Page-event scripts and their posting.

#include "server/page_events.hpp"

#include "base/text.hpp"
#include "wire/json.hpp"

namespace page_event {
namespace {

constexpr std::string_view kPrefix = "window.dispatchEvent(new CustomEvent(";
constexpr std::string_view kDetail = ",{detail:";
constexpr std::string_view kSuffix = "}));";

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool is_line_break_at(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9);
}

// One pass over the payload. The four replacements never overlap and none of them produces a
// character another one replaces, so doing them together gives the same text as one pass each.
void append_escaped_payload(std::string& out, std::string_view payload) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < payload.size();) {
    const char c = payload[i];
    std::string_view replacement;
    std::size_t width = 1;
    if (c == '<') {
      replacement = "\\u003c";
    } else if (c == '>') {
      replacement = "\\u003e";
    } else if (is_line_break_at(payload, i)) {
      replacement = static_cast<unsigned char>(payload[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      width = 3;
    } else {
      ++i;
      continue;
    }
    out.append(payload.substr(run, i - run));
    out.append(replacement);
    i += width;
    run = i;
  }
  out.append(payload.substr(run));
}

}  // namespace

std::expected<std::string, Error> script_from_json(std::string_view name, std::string_view payload_json) {
  // The JSON writer copies string bytes as they are; a script the webview cannot decode would fail
  // there without any report, so invalid text is refused here as an encoding failure.
  if (!base::utf8_valid(name))
    return std::unexpected(Error{ErrorKind::encoding, "the event name is not valid UTF-8"});
  if (!base::utf8_valid(payload_json))
    return std::unexpected(Error{ErrorKind::encoding, "the payload is not valid UTF-8"});
  std::string out;
  out.reserve(kPrefix.size() + name.size() + 2 + kDetail.size() + payload_json.size() + kSuffix.size() + 16);
  out.append(kPrefix);
  wire::append_string(out, name);
  out.append(kDetail);
  append_escaped_payload(out, payload_json);
  out.append(kSuffix);
  return out;
}

std::expected<void, Error> dispatch_script(const framework::AppHandle& app, std::string_view label,
                                           const std::expected<std::string, Error>& script,
                                           const WindowCheck& check) {
  auto window = app.get_window(label);
  if (!window)
    return std::unexpected(Error{ErrorKind::no_window, "window not found"});
  if (check) {
    if (auto ok = check(*window); !ok)
      return std::unexpected(Error{ErrorKind::refused, std::move(ok.error())});
  }
  if (!script)
    return std::unexpected(script.error());
  if (auto posted = window->eval(*script); !posted)
    return std::unexpected(Error{ErrorKind::posting, std::move(posted.error())});
  return {};
}

}  // namespace page_event
