// Fuzz target: what the client's own connections make of a server's bytes. The input's head (up to
// its blank line) goes to the reply head parser and the framing it announces; the bytes after it are
// read as a chunked body twice, once as they are and once split into the pieces the first byte of the
// input decides, as reads from a socket would split them: both readings must agree on the data and
// the outcome.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/reply_head.hpp"
#include "targets/fuzz_check.hpp"

namespace {

using net::detail::ChunkState;
using net::detail::ChunkStep;

struct Reading {
  std::string data;
  ChunkStep step = ChunkStep::more;
  std::string rest;  // what followed the body, once it ended
};

// Feeds `body` in pieces of `piece` bytes (0: all at once), as the connection does: the buffer keeps
// what was not taken.
Reading read_chunked(std::string_view body, std::size_t piece, std::string_view whole) {
  Reading r;
  ChunkState state;
  std::string in;
  std::size_t at = 0;
  do {
    const std::size_t n = piece == 0 ? body.size() - at : std::min(piece, body.size() - at);
    in.append(body.substr(at, n));
    at += n;
    std::string got;
    const std::size_t before = in.size();
    r.step = net::detail::take_chunks(in, state, got);
    if (in.size() > before)
      fuzz_check::fail("reply_head", "the chunk reader grew its input", whole);
    r.data += got;
    if (r.step != ChunkStep::more) {
      if (r.step == ChunkStep::ended)
        r.rest = in + std::string(body.substr(at));
      return r;
    }
  } while (at < body.size());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t split = data[0] % 17;  // 0: one piece
  const std::string_view whole(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string_view body = whole;
  if (auto end = net::detail::reply_head_end(whole)) {
    if (*end > whole.size())
      fuzz_check::fail("reply_head", "a head that ends past the input", whole);
    if (auto head = net::detail::parse_reply_head(whole, *end)) {
      if (head->status < 0 || head->status > 999)
        fuzz_check::fail("reply_head", "a status of more than three digits", whole);
      if (!head->version.starts_with("HTTP/"))
        fuzz_check::fail("reply_head", "a version that is not HTTP's", whole);
      for (const auto& [name, value] : head->headers)
        if (name.empty() || name.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
          fuzz_check::fail("reply_head", "a field that spans lines", whole);
      for (bool head_only : {false, true}) {
        const auto framing = net::detail::reply_framing(*head, head_only);
        using Kind = net::detail::ReplyFraming::Kind;
        if (head_only && framing.kind != Kind::none)
          fuzz_check::fail("reply_head", "a body after a HEAD request", whole);
        if (framing.kind == Kind::close && framing.keep)
          fuzz_check::fail("reply_head", "a connection kept after a close-delimited body", whole);
        if (framing.kind == Kind::length && !framing.length)
          fuzz_check::fail("reply_head", "length framing without a length", whole);
      }
    }
    body = whole.substr(*end);
  }

  const Reading once = read_chunked(body, 0, whole);
  if (split != 0) {
    const Reading pieces = read_chunked(body, split, whole);
    if (pieces.step != once.step || (once.step != ChunkStep::broken && pieces.data != once.data) ||
        pieces.rest != once.rest)
      fuzz_check::fail("reply_head", "a chunked body read differently in pieces", whole,
                       "split " + std::to_string(split));
  }
  return 0;
}
