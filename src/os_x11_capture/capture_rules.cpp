// The request, the text rules and the result's form.

#include "os_x11_capture/capture_rules.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "wire/wire.hpp"

namespace os::x11_capture {

namespace {

// A JSON number as an integer of T's range: whole numbers only (2.0 is taken, 2.5 is not).
template <typename T>
bool read_integer(const boost::json::object& o, std::string_view key, T& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null())
    return true;
  if (v->is_int64()) {
    const std::int64_t n = v->as_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return false;
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
        return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  if (v->is_uint64()) {
    const std::uint64_t n = v->as_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(n);
    return true;
  }
  if (v->is_double()) {
    const double d = v->as_double();
    if (!std::isfinite(d) || std::trunc(d) != d)
      return false;
    // The largest value of a 64-bit type is no double: as one it rounds up to 2^64 (or 2^63), which
    // is out of range, so the bound is the power of two just past the largest value.
    if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
      return false;
    out = static_cast<T>(d);
    return true;
  }
  return false;
}

bool read_bool(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null())
    return true;
  if (!v->is_bool())
    return false;
  out = v->as_bool();
  return true;
}

}  // namespace

std::optional<Request> parse_request(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object())
    return std::nullopt;
  const auto& o = v.as_object();
  Request r;
  if (!read_integer(o, "handle", r.handle) || !read_integer(o, "pid", r.pid) ||
      !read_integer(o, "started", r.started) || !read_integer(o, "left", r.left) ||
      !read_integer(o, "top", r.top) || !read_integer(o, "right", r.right) ||
      !read_integer(o, "bottom", r.bottom) || !read_bool(o, "image", r.image) ||
      !read_bool(o, "text", r.text) || !read_bool(o, "foreground", r.foreground))
    return std::nullopt;
  return r;
}

void TextCollector::append(std::string_view value) {
  if (full())
    return;
  std::string_view v = base::trim(value);
  if (v.empty())
    return;
  // Every character kept counts, a NUL too: the text keeps what follows one, so a count that
  // stopped there would let that part past the limits.
  std::size_t length = base::utf16_length(v);
  if (length > limits_.max_value) {
    v = base::utf16_prefix(v, limits_.max_value);
    length = base::utf16_length(v);
    truncated = true;
  }
  if (seen_.contains(v))
    return;
  seen_.emplace(v);
  const std::size_t room = limits_.max_text - units_;
  if (length + 1 > room) {
    v = base::utf16_prefix(v, room > 0 ? room - 1 : 0);
    length = base::utf16_length(v);
    truncated = true;
  }
  out_.append(v);
  out_.push_back('\n');
  units_ += length + 1;
}

std::string TextCollector::text() const {
  return std::string(base::trim(out_));
}

std::string result_json(const computer::capture::Observation& result) {
  return wire::to_json(result);
}

computer::capture::Observation failure(std::string_view sentence) {
  computer::capture::Observation r;
  r.error = std::string(sentence);
  return r;
}

}  // namespace os::x11_capture
