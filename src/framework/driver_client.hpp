#pragma once
// A small client of the headless driver for tests, benchmarks and tools: sends requests and reads
// replies and notice lines. Blocking, one thread at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace framework {

// The driver's form of a raw byte payload ("bytes" of an invoke request): standard base64 with
// padding. Decoding refuses any other character, a misplaced or missing "=" and non-zero padding bits.
std::string driver_bytes_text(const std::vector<std::uint8_t>& bytes);
std::expected<std::vector<std::uint8_t>, std::string> driver_bytes_from_text(std::string_view text);

class DriverClient {
 public:
  // Connects to the driver socket, retrying until `wait` has passed (the program may still start).
  static std::expected<DriverClient, std::string> connect(
      const std::string& socket_path, std::chrono::milliseconds wait = std::chrono::seconds(5));
  DriverClient(DriverClient&& other) noexcept;
  DriverClient& operator=(DriverClient&& other) noexcept;
  ~DriverClient();

  // Sends one request (its "id" is filled in) and waits for the reply with that id; notice lines read
  // meanwhile are kept for `next_notice`. Answers the whole reply object.
  std::expected<boost::json::object, std::string> request(
      boost::json::object request, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Sends a raw line (for malformed-input tests).
  std::expected<void, std::string> send_line(const std::string& line);
  // The next line of any kind.
  std::expected<boost::json::object, std::string> read_object(std::chrono::milliseconds wait);
  // The next line exactly as the program wrote it, without its line feed (for tests of the bytes).
  std::expected<std::string, std::string> read_raw_line(std::chrono::milliseconds wait) {
    return read_line(wait);
  }
  // The next notice, optionally the next one of a kind ("event", "window", "channel", "eval", "dialog",
  // "open").
  std::expected<boost::json::object, std::string> next_notice(
      std::optional<std::string> kind = std::nullopt,
      std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  explicit DriverClient(int fd) : fd_(fd) {}
  std::expected<std::string, std::string> read_line(std::chrono::milliseconds wait);
  int fd_ = -1;
  std::string buffer_;
  std::deque<boost::json::object> notices_;
  std::int64_t next_id_ = 1;
};

}  // namespace framework
