// How the loopback server reads what a client sent: the request head and the chunk-size lines of a
// chunked body. Apart from the connection code, so that the fuzz target builds without it.

#include <algorithm>
#include <iterator>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "base/text.hpp"
#include "net/server.hpp"

namespace net::detail {

namespace {

bool is_request_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The head's parts as the parser meets them: the parser checks the syntax, and the method, the
// target and the fields go straight into what the server keeps, instead of into a field map of the
// parser's own (a block per field) that is then copied out again.
class HeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  std::string method, target;
  int version = 0;
  Headers headers;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method_text, string_view target_text, int v,
                       error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = v;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  // Only the head is fed in: no body part is ever met.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

}  // namespace

bool parse_request_head(RequestHead& head) {
  HeadParser p;
  p.header_limit(static_cast<std::uint32_t>(head.raw.size() + 1));
  p.eager(false);
  p.body_limit(boost::none);  // the handler applies its own limit when it reads
  p.headers.reserve(static_cast<std::size_t>(std::count(head.raw.begin(), head.raw.end(), '\n')));
  boost::system::error_code ec;
  p.put(boost::asio::buffer(head.raw), ec);
  // Only the head is fed in; a body-related code after a complete head is expected.
  if (!p.is_header_done())
    return false;
  head.method = std::move(p.method);
  head.target = std::move(p.target);
  head.version = p.version;
  if (head.version != 11 && head.version != 10)
    return false;
  for (char c : head.method)
    if (!is_request_token_char(c))
      return false;
  if (head.headers.empty()) {
    head.headers = std::move(p.headers);
  } else {
    head.headers.reserve(head.headers.size() + p.headers.size());
    for (const auto& [name, value] : p.headers)
      head.headers.add(name, value);
  }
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
