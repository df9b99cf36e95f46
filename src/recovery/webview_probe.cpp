#include "recovery/webview_probe.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "wire/json.hpp"

namespace webview_recovery {

namespace json = boost::json;

std::string_view to_string(Health health) {
  switch (health) {
    case Health::Ready:
      return "Ready";
    case Health::Loading:
      return "Loading";
    case Health::Blank:
      return "Blank";
    case Health::Unresponsive:
      return "Unresponsive";
  }
  return "Unresponsive";
}

// Painted means a root with children and a size that shows either text or something drawn; a page
// still parsing is "loading" whatever it shows. The boot-progress keys are all computed before any is
// added, so a boot object that throws half-way adds none.
const std::string_view probe_script = R"JS((() => {
  const root = document.getElementById('root');
  const rect = root ? root.getBoundingClientRect() : { width: 0, height: 0 };
  const painted = !!root && root.childElementCount > 0 && rect.width > 0 && rect.height > 0 &&
    (String(root.innerText || '').trim() !== '' ||
     root.querySelector('svg, canvas, img, [role="progressbar"]') !== null);
  const state = document.readyState;
  const report = {
    health: state === 'loading' ? 'loading' : (painted ? 'ready' : 'blank'),
    state: state,
    root: !!root,
    children: root ? root.childElementCount : 0,
    size: Math.round(rect.width) + 'x' + Math.round(rect.height),
    age: Math.round(performance.now())
  };
  try {
    const boot = window.__BV_BOOT__;
    if (boot) {
      const step = String(boot.step);
      const seq = Number(boot.seq);
      const at = Math.round(boot.at);
      const waiting = boot.waiting.join(',');
      const sent = boot.sent;
      const acked = boot.acked;
      const error = boot.error ? boot.error : undefined;
      report.step = step;
      report.seq = seq;
      report.at = at;
      report.waiting = waiting;
      report.sent = sent;
      report.acked = acked;
      report.error = error;
    }
  } catch (e) {}
  return JSON.stringify(report);
})())JS";

namespace {

// The report's keys in their order, which is also the order of the array form.
enum class Key { health, state, root, children, size, age, step, seq, at, waiting, sent, acked, error };
constexpr std::array<std::string_view, 13> key_names{"health", "state", "root", "children", "size",
                                                     "age",    "step",  "seq",  "at",       "waiting",
                                                     "sent",   "acked", "error"};

bool read_u64(const json::value& v, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  return false;  // negative, fractional or written with an exponent (read as a double)
}

bool read_optional_u64(const json::value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::uint64_t n = 0;
  if (!read_u64(v, n))
    return false;
  out = n;
  return true;
}

bool read_optional_text(const json::value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string())
    return false;
  out = std::string(v.get_string());
  return true;
}

bool read_text(const json::value& v, std::string& out) {
  if (!v.is_string())
    return false;
  out = std::string(v.get_string());
  return true;
}

bool read_member(Key key, const json::value& v, HealthReport& r) {
  switch (key) {
    case Key::health:
      return read_text(v, r.health);
    case Key::state:
      return read_text(v, r.state);
    case Key::root:
      if (!v.is_bool())
        return false;
      r.root = v.get_bool();
      return true;
    case Key::children: {
      std::uint64_t n = 0;
      if (!read_u64(v, n) || n > 0xFFFFFFFFu)
        return false;
      r.children = static_cast<std::uint32_t>(n);
      return true;
    }
    case Key::size:
      return read_text(v, r.size);
    case Key::age:
      return read_u64(v, r.age);
    case Key::step:
      return read_optional_text(v, r.step);
    case Key::seq:
      return read_optional_u64(v, r.seq);
    case Key::at:
      return read_optional_u64(v, r.at);
    case Key::waiting:
      return read_optional_text(v, r.waiting);
    case Key::sent:
      return read_optional_u64(v, r.sent);
    case Key::acked:
      return read_optional_u64(v, r.acked);
    case Key::error:
      return read_optional_text(v, r.error);
  }
  return false;
}

std::optional<HealthReport> read_report(std::string_view text) {
  // The strict reader: one value and only white space around it, no key given twice.
  auto parsed = wire::parse(text);
  if (!parsed)
    return std::nullopt;
  HealthReport report;
  if (parsed->is_object()) {
    for (const auto& member : parsed->get_object()) {
      for (std::size_t i = 0; i < key_names.size(); ++i) {
        if (member.key() == key_names[i]) {
          if (!read_member(static_cast<Key>(i), member.value(), report))
            return std::nullopt;
          break;
        }
      }
    }
    return report;
  }
  if (parsed->is_array()) {
    const auto& values = parsed->get_array();
    if (values.size() > key_names.size())
      return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!read_member(static_cast<Key>(i), values[i], report))
        return std::nullopt;
    return report;
  }
  return std::nullopt;
}

Health class_of(std::string_view health) {
  if (health == "ready")
    return Health::Ready;
  if (health == "loading")
    return Health::Loading;
  return Health::Blank;
}

// The scalar value at the front of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> next_char(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len > s.size())
    len = s.size();
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {c, len};
}

// Characters a debug string shows as escapes: controls, and the invisible format characters that
// could hide or reorder text in a log line.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

ProbeOutcome parse_health_report(std::string_view text) {
  auto report = read_report(text);
  if (!report)
    return ProbeOutcome{Health::Blank, std::nullopt};
  const Health health = class_of(report->health);
  return ProbeOutcome{health, std::move(report)};
}

ProbeOutcome outcome_of_evaluation(const std::expected<std::string, std::string>& result) {
  if (!result)
    return ProbeOutcome{Health::Unresponsive, std::nullopt};
  // The script's value is the report's text, so the engine's answer is one JSON string. A page
  // where the script threw answers null (or something else): that reads as empty text.
  std::string text;
  if (auto value = wire::parse(*result); value && value->is_string())
    text = std::string(value->get_string());
  return parse_health_report(text);
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count)
    pos += next_char(text.substr(pos)).second;
  return text.substr(0, pos);
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto [c, len] = next_char(text);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (shown_escaped(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string format_report(const HealthReport& r) {
  std::string out = fmt::format("state={} root={} children={} size={} age={}ms", truncate_chars(r.state, 16),
                                r.root, r.children, truncate_chars(r.size, 24), r.age);
  if (!r.step)
    out += " step=none";
  else
    out += fmt::format(" step={} seq={} at={}ms", truncate_chars(*r.step, 40), r.seq.value_or(0),
                       r.at.value_or(0));
  if (r.waiting && !r.waiting->empty())
    out += fmt::format(" waiting={}", truncate_chars(*r.waiting, 160));
  if (r.sent && r.acked)
    out += fmt::format(" logs={} acked={}", *r.sent, *r.acked);
  if (r.error && !r.error->empty())
    out += " error=" + debug_quoted(truncate_chars(*r.error, 400));
  return out;
}

}  // namespace webview_recovery
