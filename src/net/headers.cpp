// The header list's lookups, on their own so that the request-head reader needs nothing of the client.

#include <algorithm>

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace net {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (base::ascii_iequals(n, name))
      return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (base::ascii_iequals(n, name))
      out.push_back(v);
  return out;
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::ascii_iequals(f.first, name); });
}

}  // namespace net
