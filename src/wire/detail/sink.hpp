#pragma once
// The encoders' output buffer: a cursor into a std::string that was sized ahead, so that each piece is
// a bounds check and a raw store instead of a std::string append. The string is grown geometrically when
// a piece does not fit and cut to the written length when the sink is finished.
//
// The expected size (the last output of the same type) only reserves capacity, and at most
// kMaxExpect: one large value must not make every later small one allocate and fill as much.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace boost::json {
class value;
}

namespace wire::detail {

class Sink {
 public:
  static constexpr std::size_t kMaxExpect = 4096;
  static constexpr std::size_t kFirstRoom = 64;

  explicit Sink(std::string& s, std::size_t expect = 0) : s_(s) {
    const std::size_t used = s.size();
    if (expect > kMaxExpect)
      expect = kMaxExpect;
    if (expect > kFirstRoom)
      s.reserve(used + expect);
    s.resize(used + kFirstRoom);
    p_ = s.data() + used;
    end_ = s.data() + s.size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { finish(); }

  // Cuts the string to what was written; the sink is not used afterwards.
  void finish() {
    if (p_) {
      s_.resize(static_cast<std::size_t>(p_ - s_.data()));
      p_ = nullptr;
    }
  }

  // Room for `n` more bytes at cur().
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
      grow(n);
    return p_;
  }
  void advance_to(char* p) { p_ = p; }

  void put(char c) { *reserve(1) = c, ++p_; }
  void put(std::string_view s) {
    char* o = reserve(s.size());
    std::memcpy(o, s.data(), s.size());
    p_ = o + s.size();
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - s_.data());
    // Within the reserved capacity first, then doubling.
    std::size_t want = s_.capacity() > s_.size() ? s_.capacity() : s_.size() * 2;
    if (want < used + n)
      want = used + n;
    s_.resize(want);
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// The writers' pieces on a sink (the std::string forms in json.hpp wrap these).
void sink_string(Sink& out, std::string_view s);
void sink_double(Sink& out, double v);
void sink_float(Sink& out, float v);
void sink_value(Sink& out, const boost::json::value& v);

}  // namespace wire::detail
