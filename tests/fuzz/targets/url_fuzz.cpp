// Fuzz target: the URL layer. The input's first line is parsed as an absolute URL, the rest as a
// reference against it (or against a fixed base when the first line does not parse); the host parser
// and the IPv4 reader get the first line on their own. A parsed URL must serialise to text that parses
// back to the same URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/url.hpp"
#include "targets/fuzz_check.hpp"

namespace {

void check_reparse(const net::Url& url, std::string_view input) {
  const std::string href = url.href();
  auto again = net::Url::parse(href);
  if (!again)
    fuzz_check::fail("url", "serialised URL does not parse", input, href + " -> " + again.error().message);
  if (again->href() != href)
    fuzz_check::fail("url", "reparse changed the URL", input, href + " vs " + again->href());
  (void)url.origin().serialize();
  (void)url.path_and_query();
  (void)url.host_unbracketed();
  (void)net::is_loopback_host(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view first = input.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  (void)net::parse_special_host(first);
  (void)net::parse_ipv4(first);
  std::string form;
  net::append_form_encoded(form, first);

  auto url = net::Url::parse(first);
  if (url)
    check_reparse(*url, input);
  static const net::Url fixed_base = *net::Url::parse("http://127.0.0.1:8080/a/b?q#f");
  const net::Url& base = url ? *url : fixed_base;
  auto joined = base.join(url ? rest : first);
  if (joined)
    check_reparse(*joined, input);
  return 0;
}
