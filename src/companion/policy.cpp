#include "companion/policy.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace companion_window::policy {

namespace {

bool is_control(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

// Not blank, at most `limit` code points, and no control character but the allowed ones.
bool text_rule(std::string_view text, std::size_t limit, bool allow_line_controls) {
  if (base::trim(text).empty())
    return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = base::utf8_decode_one(text.substr(i));
    if (!c)
      return false;  // strings come from parsed JSON; an invalid one is no text of ours
    if (++count > limit)
      return false;
    if (is_control(c->code_point)) {
      const bool line = c->code_point == U'\t' || c->code_point == U'\n' || c->code_point == U'\r';
      if (!(allow_line_controls && line))
        return false;
    }
    i += c->length;
  }
  return true;
}

constexpr std::array<std::string_view, 11> known_pets = {
    "tansy", "pebble", "quill", "mossy", "brevaro", "juniper", "nimbus", "kiwi", "null", "lumen", "custom"};
constexpr std::array<std::string_view, 17> locales = {"en", "zh", "ko", "de", "es", "fr", "da", "ja", "pl",
                                                      "ru", "ar", "no", "br", "th", "bs", "tr", "zht"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto v : list)
    if (v == value)
      return true;
  return false;
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

constexpr std::size_t max_data_url = 360000;
constexpr std::size_t max_png = 262144;
constexpr std::size_t min_png = 57;  // signature, a 13-byte header chunk, an empty IDAT, IEND
constexpr std::uint32_t max_side = 512;
constexpr std::string_view png_prefix = "data:image/png;base64,";
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

}  // namespace

bool valid_text(std::string_view text, std::size_t limit) {
  return text_rule(text, limit, false);
}
bool valid_message(std::string_view text, std::size_t limit) {
  return text_rule(text, limit, true);
}
bool valid_message(std::string_view text) {
  return valid_message(text, message_limit);
}

bool navigation_allowed(std::string_view webview_label, std::string_view window_label, const net::Url& url,
                        bool main) {
  if (webview_label != window_label)
    return false;
  if (webview_label != (main ? main_label : pet_label))
    return false;
  if (!url.username().empty() || !url.password().empty())
    return false;
  if (!main && (url.path() != pet_page || url.query() || url.fragment()))
    return false;
  if (url.port())
    return false;
  return framework::is_app_origin(url.href());
}

std::expected<void, std::string> validate_payload(const CompanionWindowPayload& p) {
  auto fail = [](std::string_view s) { return std::unexpected(std::string(s)); };
  if (p.locale && !one_of(locales, *p.locale))
    return fail("The desktop pet language is invalid");
  if (p.size < 48 || p.size > 128 || !valid_text(p.name, 40) || p.tasks.size() > 12)
    return fail("The desktop pet presentation is invalid");
  if (!one_of(known_pets, p.selected))
    return fail("Choose a known pet");
  const bool custom = p.selected == "custom";
  if (custom != p.image.has_value())
    return fail("Custom pets require a local PNG image");
  {
    std::unordered_set<std::string_view> ids;
    for (const auto& t : p.tasks)
      if (!valid_text(t.id, 128) || !valid_text(t.title, 200) || !valid_text(t.label, 80) ||
          !ids.insert(t.id).second)
        return fail("The desktop task list is invalid");
    if (p.current_task_id && !ids.contains(*p.current_task_id))
      return fail("The current pet task is no longer available");
  }
  if (p.context) {
    if (p.context->size() > 64)
      return fail("The pet context selection is invalid");
    std::unordered_set<std::string_view> tokens;
    for (const auto& c : *p.context)
      if (!valid_text(c.token, 128) || !valid_text(c.label, 200) ||
          (c.detail && !valid_text(*c.detail, 300)) || !tokens.insert(c.token).second)
        return fail("The pet context selection is invalid");
  }
  if (p.voice) {
    const auto& v = *p.voice;
    if (v.working && *v.working > 64)
      return fail("The pet voice task count is invalid");
    if (!valid_text(v.token, 128) || !valid_text(v.label, 100) ||
        (v.attention && !valid_text(*v.attention, 300)))
      return fail("The pet voice control is invalid");
    if (v.submission && !valid_text(v.submission->id, 128))
      return fail("The pet voice submission is invalid");
    if (v.transcript) {
      if (v.transcript->size() > 12)
        return fail("The pet voice transcript is invalid");
      std::unordered_set<std::string_view> ids;
      for (const auto& line : *v.transcript)
        if (!valid_text(line.id, 128) || !ids.insert(line.id).second ||
            !valid_message(line.text, transcript_text_limit))
          return fail("The pet voice transcript is invalid");
    }
  }
  std::string png;
  if (custom) {
    auto checked = validate_pet_png(*p.image);
    if (!checked)
      return std::unexpected(std::move(checked.error()));
    png = std::move(*checked);
  }
  if (p.sprite) {
    const auto& s = *p.sprite;
    auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
    if (!custom || !in(s.columns, 1, 16) || !in(s.rows, 1, 16) || !in(s.frames, 1, 16) || !in(s.fps, 1, 12))
      return fail("The pet sprite animation is invalid");
    // In int: 16 x 16 would wrap to 0 in eight bits.
    const int cells = int(s.columns) * int(s.rows);
    if (cells > 16 || cells < int(s.frames))
      return fail("Use up to 16 pet sprite cells");
    const std::uint32_t width = be32(png, 16);
    const std::uint32_t height = be32(png, 20);
    if (width % s.columns != 0 || height % s.rows != 0 || width / s.columns != height / s.rows)
      return fail("Pet sprite cells must be square and divide the PNG evenly");
  }
  return {};
}

std::expected<std::string, std::string> validate_pet_png(std::string_view text) {
  auto fail = [](std::string_view s) { return std::unexpected(std::string(s)); };
  if (text.size() > max_data_url)
    return fail("Use a static PNG smaller than 256 KiB");
  if (!text.starts_with(png_prefix))
    return fail("Custom pets must be local PNG data");
  auto decoded = base::base64_decode(text.substr(png_prefix.size()));
  if (!decoded)
    return fail("The pet PNG is invalid");
  const std::string& data = *decoded;
  if (data.size() < min_png || data.size() > max_png || !std::string_view(data).starts_with(png_signature))
    return fail("The pet PNG is invalid or too large");
  bool seen_data = false;
  for (std::size_t p = 8;;) {
    if (p + 12 > data.size())
      return fail("The pet PNG is incomplete");
    const std::size_t length = be32(data, p);
    if (length > max_png || p + 12 + length > data.size())
      return fail("The pet PNG is incomplete");
    const std::string_view type(data.data() + p + 4, 4);
    if (p == 8) {
      if (length != 13 || type != "IHDR")
        return fail("The pet PNG has no valid image header");
      const std::uint32_t width = be32(data, 16);
      const std::uint32_t height = be32(data, 20);
      if (width < 1 || width > max_side || height < 1 || height > max_side)
        return fail("Use a pet image up to 512 × 512 pixels");
    } else if (type == "IHDR") {
      return fail("The pet PNG has an invalid image header");
    } else if (type != "PLTE" && type != "tRNS" && type != "IDAT" && type != "IEND") {
      return fail("Import the static PNG again to remove unsupported metadata");
    }
    if (type == "IDAT")
      seen_data = true;
    if (type == "IEND") {
      if (length == 0 && seen_data && p + 12 == data.size())
        return std::move(*decoded);
      return fail("The pet PNG is incomplete");
    }
    p += 12 + length;
  }
}

}  // namespace companion_window::policy

namespace companion_window {

bool pet_navigation_handler(const std::string& url) {
  auto parsed = net::Url::parse(url);
  return parsed && policy::navigation_allowed(pet_label, pet_label, *parsed, false);
}

std::expected<void, std::string> check_requester(const framework::Webview& webview, ExpectedWindow expected) {
  auto url = webview.url();
  if (!url)
    return std::unexpected(std::string(unverified_text));
  auto parsed = net::Url::parse(*url);
  if (!parsed)
    return std::unexpected(std::string(unverified_text));
  auto window_label = webview.window_label();
  if (!window_label ||
      !policy::navigation_allowed(webview.label(), *window_label, *parsed, expected == ExpectedWindow::main))
    return std::unexpected(std::string(refused_text));
  return {};
}

}  // namespace companion_window
