#include "startup/proxy_bypass.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

#ifndef LYCEO_PROXY_WEB_HOST
#error "LYCEO_PROXY_WEB_HOST must be set by the build"
#endif

namespace startup {

std::vector<std::string> bypass_hosts() {
  return {"127.0.0.1",
          "localhost",
          "::1",
          LYCEO_PROXY_WEB_HOST,
          LYCEO_PROXY_GATEWAY_HOST,
          LYCEO_PROXY_CATALOGUE_HOST,
          std::string(".") + LYCEO_PROXY_CATALOGUE_HOST};
}

std::string merged_no_proxy(std::string_view current, std::span<const std::string> hosts) {
  if (!base::utf8_valid(current))
    current = {};
  std::vector<std::string> entries;
  while (true) {
    auto comma = current.find(',');
    auto item = base::trim(current.substr(0, comma));
    if (!item.empty())
      entries.emplace_back(item);
    if (comma == std::string_view::npos)
      break;
    current.remove_prefix(comma + 1);
  }
  for (const auto& host : hosts) {
    bool present = false;
    for (const auto& e : entries)
      present = present || base::ascii_iequals(e, host);
    if (!present)
      entries.push_back(host);
  }
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty())
      out += ',';
    out += e;
  }
  return out;
}

void merge_no_proxy(const char* name, std::span<const std::string> hosts) {
  const char* old = std::getenv(name);
  auto value = merged_no_proxy(old ? std::string_view(old) : std::string_view(), hosts);
  if (::setenv(name, value.c_str(), 1) != 0) {
    std::fprintf(stderr, "Failed to set %s to %s: %s\n", name, value.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

void merge_proxy_bypass() {
  auto hosts = bypass_hosts();
  merge_no_proxy("NO_PROXY", hosts);
  merge_no_proxy("no_proxy", hosts);
}

}  // namespace startup
