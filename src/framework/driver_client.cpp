#include "framework/driver_client.hpp"
#include "base/result.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>
#include <boost/json.hpp>

namespace framework {

namespace {
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int base64_value(char c) {
  auto at = kBase64.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}
}  // namespace

std::string driver_bytes_text(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t block = std::uint32_t(bytes[i]) << 16;
    if (n > 1)
      block |= std::uint32_t(bytes[i + 1]) << 8;
    if (n > 2)
      block |= bytes[i + 2];
    out += kBase64[(block >> 18) & 63];
    out += kBase64[(block >> 12) & 63];
    out += n > 1 ? kBase64[(block >> 6) & 63] : '=';
    out += n > 2 ? kBase64[block & 63] : '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> driver_bytes_from_text(std::string_view text) {
  if (text.size() % 4 != 0)
    return base::fail("base64 text must be a multiple of 4 characters long");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=')
      return base::fail("misplaced \"=\" in base64 text");
    std::uint32_t block = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (v < 0)
        return std::unexpected(fmt::format("invalid base64 character at offset {}", i + k));
      block = (block << 6) | std::uint32_t(v);
    }
    // The bits beyond the last whole byte must be zero, so each payload has one text.
    if ((pad == 1 && (block & 0xff)) || (pad == 2 && (block & 0xffff)))
      return base::fail("non-canonical base64 padding");
    out.push_back(std::uint8_t(block >> 16));
    if (pad < 2)
      out.push_back(std::uint8_t(block >> 8));
    if (pad < 1)
      out.push_back(std::uint8_t(block));
  }
  return out;
}

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::expected<DriverClient, std::string> DriverClient::connect(const std::string& path,
                                                               std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto deadline = Clock::now() + wait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return base::fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
      return DriverClient(fd);
    int err = errno;
    ::close(fd);
    if (Clock::now() >= deadline)
      return std::unexpected(fmt::format("cannot connect to {}: {}", path, std::strerror(err)));
    // A start is timed from exec to the first answer: a coarse retry would round every figure up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

DriverClient::DriverClient(DriverClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      notices_(std::move(o.notices_)),
      next_id_(o.next_id_) {}
DriverClient& DriverClient::operator=(DriverClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    notices_ = std::move(o.notices_);
    next_id_ = o.next_id_;
  }
  return *this;
}
DriverClient::~DriverClient() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::expected<void, std::string> DriverClient::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return base::fail(std::string("send: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, std::string> DriverClient::read_line(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return std::unexpected("timed out waiting for the driver");
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected("the driver closed the connection");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<json::object, std::string> DriverClient::read_object(std::chrono::milliseconds wait) {
  auto line = read_line(wait);
  if (!line)
    return std::unexpected(line.error());
  boost::system::error_code ec;
  auto v = json::parse(*line, ec);
  if (ec || !v.is_object())
    return std::unexpected("the driver sent a line that is not a JSON object: " + *line);
  return v.as_object();
}

std::expected<json::object, std::string> DriverClient::request(json::object req,
                                                               std::chrono::milliseconds wait) {
  std::int64_t id = next_id_++;
  req["id"] = id;
  if (auto s = send_line(json::serialize(req)); !s)
    return std::unexpected(s.error());
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected("timed out waiting for the reply");
    auto obj = read_object(left);
    if (!obj)
      return obj;
    if (obj->contains("notice")) {
      notices_.push_back(std::move(*obj));
      continue;
    }
    if (const auto* rid = obj->if_contains("id"); rid && rid->is_int64() && rid->as_int64() == id)
      return obj;
  }
}

std::expected<json::object, std::string> DriverClient::next_notice(std::optional<std::string> kind,
                                                                   std::chrono::milliseconds wait) {
  auto matches = [&](const json::object& o) {
    if (!kind)
      return true;
    const auto* k = o.if_contains("notice");
    return k && k->is_string() && k->as_string() == *kind;
  };
  for (auto it = notices_.begin(); it != notices_.end(); ++it)
    if (matches(*it)) {
      auto o = std::move(*it);
      notices_.erase(it);
      return o;
    }
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return std::unexpected("timed out waiting for a notice");
    auto obj = read_object(left);
    if (!obj)
      return obj;
    if (!obj->contains("notice"))
      continue;  // a late reply nobody waits for
    if (matches(*obj))
      return obj;
    notices_.push_back(std::move(*obj));
  }
}

}  // namespace framework
