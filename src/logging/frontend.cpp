#include "logging/frontend.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "logging/excerpt.hpp"
#include "logging/logging.hpp"

namespace logging {

namespace {

void escape_one(char32_t c, std::string& out) {
  switch (c) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // C0 controls, DEL and the C1 controls (NEL among them).
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
    return;
  }
  base::utf8_append(out, c);
}

}  // namespace

std::string escape_frontend_text(std::string_view message, std::size_t max_bytes) {
  std::string text = base::utf8_valid(message) ? std::string(message) : base::utf8_lossy(message);
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 16);
  std::string piece;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto decoded = base::utf8_decode_one(rest);
    char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    std::size_t length = decoded ? decoded->length : 1;
    piece.clear();
    escape_one(c, piece);
    if (out.size() + piece.size() > max_bytes) {
      fmt::format_to(std::back_inserter(out), "… [cut, {} bytes in all]", message.size());
      return out;
    }
    out += piece;
    rest.remove_prefix(length);
  }
  return out;
}

void frontend_log(std::string_view message) {
  if (!enabled(Level::info, frontend_target))
    return;
  std::string text(frontend_prefix);
  text += escape_frontend_text(message);
  emit(Level::info, frontend_target, text);
}

std::string error_report_context() noexcept {
  try {
    return recent_excerpt();
  } catch (...) {
    return "";
  }
}

}  // namespace logging
