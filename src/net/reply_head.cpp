// How the client's own connections read a reply head, its body's framing and a chunked body.

#include "net/reply_head.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace net::detail {

namespace {

// The data of a chunk up to this size is copied out of the connection's buffer; a larger one that
// fills most of it takes the buffer itself along.
constexpr std::size_t kCopyPiece = 4 * 1024;

}  // namespace

std::optional<std::size_t> reply_head_end(std::string_view in) {
  if (std::size_t end = in.find("\r\n\r\n"); end != std::string_view::npos)
    return end + 4;
  if (std::size_t end = in.find("\n\n"); end != std::string_view::npos)
    return end + 2;
  return std::nullopt;
}

std::optional<ReplyHead> parse_reply_head(std::string_view in, std::size_t end) {
  ReplyHead h;
  h.size = end;
  std::string_view block = in.substr(0, end);
  auto next_line = [&]() -> std::string_view {
    auto eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    return line;
  };
  std::string_view status_line = next_line();
  if (!status_line.starts_with("HTTP/"))
    return std::nullopt;
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos || status_line.size() < sp + 4)
    return std::nullopt;
  h.version = std::string(status_line.substr(0, sp));
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    char c = status_line[i];
    if (c < '0' || c > '9')
      return std::nullopt;
    h.status = h.status * 10 + (c - '0');
  }
  // One field per remaining line at most.
  h.headers.reserve(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')));
  while (!block.empty()) {
    std::string_view line = next_line();
    if (line.empty())
      break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::nullopt;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    h.headers.add(std::string(name), std::string(value));
  }
  return h;
}

ReplyFraming reply_framing(const ReplyHead& head, bool head_only) {
  using Kind = ReplyFraming::Kind;
  ReplyFraming f;
  f.keep = head.version == "HTTP/1.1";
  for (auto v : head.headers.get_all("Connection")) {
    std::string_view s = v;
    if (base::ascii_iequals(base::trim(s), "close"))
      f.keep = false;
  }
  const auto te = head.headers.get("Transfer-Encoding");
  if (auto cl = head.headers.get("Content-Length")) {
    uint64_t v = 0;
    bool ok = !cl->empty();
    for (char c : *cl) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok)
      f.length = v;
  }
  if (head_only || head.status == 204 || head.status == 304) {
    f.kind = Kind::none;
  } else if (te && base::ascii_iequals(base::trim(*te), "chunked")) {
    f.kind = Kind::chunked;
  } else if (te) {
    f.kind = Kind::close;
    f.keep = false;
  } else if (f.length) {
    f.kind = Kind::length;
  } else {
    f.kind = Kind::close;
    f.keep = false;
  }
  return f;
}

ChunkStep take_chunks(std::string& in, ChunkState& s, std::string& piece) {
  bool ended = false, broken = false;
  std::size_t at = 0;
  for (;;) {
    if (s.in_data) {
      std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(s.chunk_left, in.size() - at));
      if (piece.empty() && at == 0 && take > kCopyPiece && take * 2 >= in.size()) {
        // Most of the buffer is this chunk's data: the piece takes the buffer along, and only what
        // follows the data is copied back.
        std::string rest = in.substr(take);
        piece = std::move(in);
        piece.resize(take);
        in = std::move(rest);
      } else {
        piece.append(in, at, take);
        at += take;
      }
      s.chunk_left -= take;
      if (s.chunk_left > 0)
        break;
      if (in.size() - at < 2)
        break;
      if (in.compare(at, 2, "\r\n") != 0) {
        broken = true;
        break;
      }
      at += 2;
      s.in_data = false;
    }
    std::size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos)
      break;
    std::string_view line(in.data() + at, eol - at);
    line = line.substr(0, line.find(';'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.empty() || line.size() > 15) {
      broken = true;
      break;
    }
    uint64_t size = 0;
    for (char c : line) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) {
        broken = true;
        break;
      }
      size = size * 16 + static_cast<uint64_t>(d);
    }
    if (broken)
      break;
    if (size == 0) {
      // Trailers, up to the empty line.
      std::size_t p = eol + 2;
      bool complete = false;
      for (;;) {
        std::size_t e = in.find("\r\n", p);
        if (e == std::string::npos)
          break;
        if (e == p) {
          complete = true;
          p += 2;
          break;
        }
        p = e + 2;
      }
      if (!complete)
        break;
      at = p;
      ended = true;
      break;
    }
    at = eol + 2;
    s.chunk_left = size;
    s.in_data = true;
  }
  in.erase(0, at);
  if (broken)
    return ChunkStep::broken;
  return ended ? ChunkStep::ended : ChunkStep::more;
}

}  // namespace net::detail
