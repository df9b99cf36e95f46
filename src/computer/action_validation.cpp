// The limits of control actions.

#include "computer/action_validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "base/random.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace computer {

namespace {

// Tab and line feed are text; every other C0 or C1 control, carriage return included, is not.
bool is_action_control(char32_t c) {
  if (c == U'\t' || c == U'\n')
    return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Whether `text` is at most `max_units` UTF-16 units long and free of control codes.
bool plain_text_within(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  while (!text.empty()) {
    auto decoded = base::utf8_decode_one(text);
    if (!decoded)
      return false;
    if (is_action_control(decoded->code_point))
      return false;
    units += decoded->code_point > 0xFFFF ? 2 : 1;
    if (units > max_units)
      return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

bool finite(double a, double b) {
  return std::isfinite(a) && std::isfinite(b);
}

bool motion_ok(const std::optional<std::uint32_t>& duration) {
  return !duration || (*duration >= min_motion_ms && *duration <= max_motion_ms);
}

bool supported_key(std::string_view key) {
  static constexpr std::array<std::string_view, 14> named = {
      "Tab",    "End",     "Home",     "Enter",     "Space",     "Escape",    "Delete",
      "PageUp", "ArrowUp", "PageDown", "Backspace", "ArrowLeft", "ArrowDown", "ArrowRight"};
  if (key.size() == 1)
    return (key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9');
  return std::find(named.begin(), named.end(), key) != named.end();
}

bool supported_modifier(std::string_view m) {
  return m == "Alt" || m == "Meta" || m == "Shift" || m == "Control";
}

bool control_action_name(std::string_view name) {
  return name.size() >= 2 && name.size() <= max_control_action_bytes && name.starts_with("AX") &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> check_action_variant(const action::Open&) {
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Activate&) {
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Perform& a) {
  if (!base::parse_uuid(a.snapshot_id) || !control_action_name(a.action))
    return base::fail(stale_control_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::SetValue& a) {
  if (!base::parse_uuid(a.snapshot_id) || !plain_text_within(a.value, max_action_text_units))
    return base::fail(bad_value_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Click& a) {
  if (!finite(a.x, a.y))
    return base::fail(bad_position_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Move& a) {
  if (!finite(a.x, a.y))
    return base::fail(bad_position_text);
  if (!motion_ok(a.duration_ms))
    return base::fail(bad_motion_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Drag& a) {
  if (!finite(a.from_x, a.from_y) || !finite(a.to_x, a.to_y))
    return base::fail(bad_drag_text);
  if (!motion_ok(a.duration_ms))
    return base::fail(bad_motion_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Type& a) {
  if (a.text.empty() || !plain_text_within(a.text, max_action_text_units))
    return base::fail(bad_text_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Key& a) {
  if (!supported_key(a.key) || a.modifiers.size() > max_modifiers ||
      !std::all_of(a.modifiers.begin(), a.modifiers.end(),
                   [](const std::string& m) { return supported_modifier(m); }))
    return base::fail(bad_key_text);
  return {};
}
std::expected<void, std::string> check_action_variant(const action::Scroll& a) {
  if (!finite(a.x, a.y))
    return base::fail(bad_position_text);
  // Widened first, so the most negative distance has a magnitude too.
  if (std::llabs(static_cast<long long>(a.dx)) > max_scroll_points ||
      std::llabs(static_cast<long long>(a.dy)) > max_scroll_points)
    return base::fail(bad_scroll_text);
  return {};
}

}  // namespace

std::expected<void, std::string> validate_action(const ComputerAction& action) {
  return std::visit([](const auto& a) { return check_action_variant(a); },
                    static_cast<const ComputerAction::variant&>(action));
}

}  // namespace computer
