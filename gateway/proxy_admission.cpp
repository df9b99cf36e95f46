#include "gateway/proxy_admission.hpp"

#include "base/text.hpp"

namespace lyceo_gateway::proxy {

namespace {

bool admission_is_ows(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string_view> raw_header_values(std::string_view raw, std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t pos = raw.find("\r\n");  // skip the request line
  if (pos == std::string_view::npos)
    return out;
  pos += 2;
  while (pos < raw.size()) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos)
      break;
    std::string_view line = raw.substr(pos, eol - pos);
    std::size_t next = eol + 2;
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::ascii_iequals(line.substr(0, colon), name)) {
      std::size_t start = pos + colon + 1;
      while (start < eol && admission_is_ows(raw[start]))
        ++start;
      // A folded continuation belongs to the value: it is kept, line breaks and all, so such a value
      // never equals a credential.
      std::size_t end = eol;
      while (next < raw.size() && admission_is_ows(raw[next])) {
        std::size_t more = raw.find("\r\n", next);
        if (more == std::string_view::npos)
          break;
        end = more;
        next = more + 2;
      }
      out.push_back(raw.substr(start, end - start));
    }
    pos = next;
  }
  return out;
}

bool same_bytes(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

bool local_credential_matches(std::string_view raw_head, std::string_view bearer, std::string_view token) {
  const auto authorization = raw_header_values(raw_head, "Authorization");
  const auto api_key = raw_header_values(raw_head, "x-api-key");
  if (authorization.empty() == api_key.empty())
    return false;  // both, or neither
  if (!authorization.empty())
    return authorization.size() == 1 && same_bytes(authorization[0], bearer);
  return api_key.size() == 1 && same_bytes(api_key[0], token);
}

std::optional<Refusal> admission_refusal(std::string_view raw_head, std::string_view target,
                                         const net::Headers& headers, std::string_view host) {
  const auto hosts = raw_header_values(raw_head, "Host");
  if (hosts.size() != 1 || hosts[0] != host)
    return Refusal::address;
  // Origin form only: an absolute or authority target is refused even when it names the proxy.
  if (!target.starts_with('/') || target.starts_with("//"))
    return Refusal::address;
  if (headers.contains("Origin") || headers.contains("sec-fetch-site"))
    return Refusal::browser;
  return std::nullopt;
}

}  // namespace lyceo_gateway::proxy
