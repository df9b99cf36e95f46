#include "base/secret.hpp"

#include <string.h>
#include <cstring>
#include <ostream>
#include <utility>

namespace base {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0)
    explicit_bzero(data, size);
}

void wipe(std::string& text) noexcept {
  // The whole capacity: a shorter string may still hold an older, longer value past its end.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

bool constant_time_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Secret::Secret(std::string_view text) {
  assign(text);
}

Secret::Secret(std::string&& text) {
  assign(text);
  wipe(text);
}

Secret::Secret(const Secret& other) {
  assign(other.expose());
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Secret copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Secret::~Secret() {
  clear();
}

void Secret::clear() noexcept {
  if (data_ != nullptr) {
    wipe(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void Secret::assign(std::string_view text) {
  clear();
  if (text.empty())
    return;
  data_ = new char[text.size()];
  capacity_ = text.size();
  size_ = text.size();
  std::memcpy(data_, text.data(), text.size());
}

bool Secret::equals(std::string_view other) const noexcept {
  return constant_time_equals(expose(), other);
}

void PrintTo(const Secret& secret, std::ostream* os) {
  *os << "Secret(" << secret.size() << " bytes, redacted)";
}

}  // namespace base
