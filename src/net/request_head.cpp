// How the loopback server reads what a client sent: the request head and the chunk-size lines of a
// chunked body. Apart from the connection code, so that the fuzz target builds without it.

#include <iterator>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/text.hpp"
#include "net/server.hpp"

namespace net::detail {

namespace {

bool is_request_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool parse_request_head(RequestHead& head) {
  boost::beast::http::request_parser<boost::beast::http::buffer_body> p;
  p.header_limit(static_cast<std::uint32_t>(head.raw.size() + 1));
  p.eager(false);
  p.body_limit(boost::none);  // the handler applies its own limit when it reads
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head.raw), ec);
  // Only the head is fed in; a body-related code after a complete head is expected.
  if (!p.is_header_done())
    return false;
  const auto& req = p.get();
  head.method = std::string(req.method_string());
  head.target = std::string(req.target());
  head.version = static_cast<int>(req.version());
  if (head.version != 11 && head.version != 10)
    return false;
  for (char c : head.method)
    if (!is_request_token_char(c))
      return false;
  head.headers.reserve(head.headers.size() + static_cast<std::size_t>(std::distance(req.begin(), req.end())));
  for (const auto& f : req)
    head.headers.add(std::string(f.name_string()), std::string(f.value()));
  auto te = head.headers.get_all("Transfer-Encoding");
  auto cl = head.headers.get_all("Content-Length");
  if (!te.empty()) {
    if (!cl.empty() || te.size() != 1 || !base::ascii_iequals(base::trim(te[0]), "chunked"))
      return false;
    head.chunked = true;
  } else if (!cl.empty()) {
    for (auto v : cl)
      if (v != cl[0])
        return false;
    if (cl[0].empty() || cl[0].size() > 19)
      return false;
    uint64_t n = 0;
    for (char c : cl[0]) {
      if (c < '0' || c > '9')
        return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    head.content_length = n;
  }
  return true;
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  std::size_t semi = line.find(';');
  std::string_view size_text = line.substr(0, semi);
  while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t'))
    size_text.remove_suffix(1);
  if (size_text.empty() || size_text.size() > 15)
    return std::nullopt;
  uint64_t size = 0;
  for (char c : size_text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0)
      return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(d);
  }
  return size;
}

}  // namespace net::detail
