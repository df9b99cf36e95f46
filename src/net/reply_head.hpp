#pragma once
// How the client's own connections read what a server sent: the reply head, the framing of the body
// it announces, and the parts of a chunked body. Apart from the connection code, so that the fuzz
// target builds without it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"  // Headers

namespace net::detail {

// Reply heads longer than this are refused, as curl does; so are chunk-size lines and trailers
// that run on for longer.
inline constexpr std::size_t kMaxReplyHead = 100 * 1024;

// A reply head as read: status, version, headers, and its size in bytes.
struct ReplyHead {
  int status = 0;
  std::string version;
  Headers headers;
  std::size_t size = 0;
};

// Where the head at the start of `in` ends (just past its blank line, CRLF CRLF or a bare LF LF);
// none while it is incomplete.
std::optional<std::size_t> reply_head_end(std::string_view in);

// Parses one complete head at the start of `in`, `end` bytes long (ending with its blank line); none
// when malformed.
std::optional<ReplyHead> parse_reply_head(std::string_view in, std::size_t end);

// How a reply body is framed, as its head announces it.
struct ReplyFraming {
  enum class Kind { none, length, chunked, close } kind = Kind::close;
  std::optional<uint64_t> length;  // a valid Content-Length, whatever the framing
  bool keep = false;               // the connection may carry another request after this reply
};
// `head_only`: the reply to a HEAD request, which has no body whatever its headers say.
ReplyFraming reply_framing(const ReplyHead& head, bool head_only);

// How far the reading of a chunked body has got.
struct ChunkState {
  uint64_t chunk_left = 0;  // data bytes left in the current chunk
  bool in_data = false;     // inside a chunk's data
};
enum class ChunkStep {
  more,    // every complete part at hand was taken; the rest waits for more bytes
  ended,   // the last chunk and its trailers were read
  broken,  // the framing is invalid
};
// Takes the complete parts of a chunked body at the start of `in`: their data is appended to
// `piece` and the bytes read are erased from `in` (when the data of one chunk fills most of `in`, the
// piece takes `in`'s buffer along instead of a copy). After `ended`, `in` holds what followed the
// body. Fed the same bytes split anywhere, the data and the outcome are the same.
ChunkStep take_chunks(std::string& in, ChunkState& state, std::string& piece);

}  // namespace net::detail
