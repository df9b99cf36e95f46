#pragma once
// Secret bytes (tokens, passwords, keys).
//
// The buffer is wiped over its whole capacity when the secret is released or replaced, and the type
// has no stream or format support, so a secret cannot reach a log line or an error text by accident.
// Reading it is explicit: `expose()`.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace base {

class Secret {
 public:
  Secret() noexcept = default;
  explicit Secret(std::string_view text);
  explicit Secret(const char* text) : Secret(std::string_view(text)) {}
  // Takes the text and wipes the source string's buffer.
  explicit Secret(std::string&& text);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  std::string_view expose() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept;

  // Constant-time in the length of the longer operand's common prefix; never early-exits on content.
  bool equals(std::string_view other) const noexcept;
  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.equals(b.expose()); }

 private:
  void assign(std::string_view text);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites a buffer in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;
void wipe(std::string& text) noexcept;

// Constant-time equality of two byte strings (length is not hidden).
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

// GoogleTest printer: a failing assertion shows no secret either.
void PrintTo(const Secret& secret, std::ostream* os);

}  // namespace base
