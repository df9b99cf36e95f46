#include "net/development_hosts.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "net/url.hpp"

#ifndef LYCEO_DEVELOPMENT_HOSTS
#define LYCEO_DEVELOPMENT_HOSTS 0
#endif

namespace net {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A domain name of letters, digits, hyphens and dots, as the online services' hosts are.
std::optional<std::string> parse_host(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' ||
      s.find("..") != std::string_view::npos)
    return std::nullopt;
  std::string out;
  bool letter = false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z')
      letter = true;
    else if (!(c >= '0' && c <= '9') && c != '-' && c != '.')
      return std::nullopt;
    out += c;
  }
  if (!letter)  // an address literal is no online host
    return std::nullopt;
  return out;
}

// 127.0.0.0/8 in dotted decimal (four parts, no leading zeros), or [::1].
bool is_loopback_literal(std::string_view a) {
  if (a == "[::1]")
    return true;
  int parts = 0;
  std::size_t first = 0;
  while (true) {
    std::size_t dot = a.find('.');
    std::string_view part = a.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
      return false;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9')
        return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255)
      return false;
    if (parts == 0)
      first = v;
    ++parts;
    if (dot == std::string_view::npos)
      break;
    a.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

[[maybe_unused]] void warn(const std::string& text) {
  std::string line = "development host settings: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

bool development_hosts_enabled() noexcept {
  return LYCEO_DEVELOPMENT_HOSTS != 0;
}

std::string HostMapping::connect_to() const {
  return host + ":" + (port ? std::to_string(*port) : std::string()) + ":" + address + ":" +
         std::to_string(target_port);
}

std::expected<std::vector<HostMapping>, std::string> parse_development_hosts(std::string_view text) {
  std::vector<HostMapping> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty())
      continue;
    std::string shown(entry);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected("\"" + shown + "\" is not HOST[:PORT]=ADDRESS:PORT");
    std::string_view from = trim(entry.substr(0, eq)), to = trim(entry.substr(eq + 1));
    HostMapping m;
    std::size_t colon = from.find(':');
    auto host = parse_host(from.substr(0, colon));
    if (!host)
      return std::unexpected("\"" + shown + "\" does not start with a host name");
    m.host = *host;
    if (colon != std::string_view::npos) {
      m.port = parse_port(from.substr(colon + 1));
      if (!m.port)
        return std::unexpected("\"" + shown + "\" has a bad port before \"=\"");
    }
    std::size_t last = to.rfind(':');
    if (last == std::string_view::npos)
      return std::unexpected("\"" + shown + "\" has no port after \"=\"");
    auto target_port = parse_port(to.substr(last + 1));
    if (!target_port)
      return std::unexpected("\"" + shown + "\" has a bad port after \"=\"");
    m.target_port = *target_port;
    m.address = std::string(to.substr(0, last));
    if (!is_loopback_literal(m.address))
      return std::unexpected("\"" + shown + "\" maps to " + m.address +
                             ", which is not a loopback address (127.x.x.x or [::1])");
    for (const auto& other : out)
      if (other.host == m.host && other.port == m.port)
        return std::unexpected("\"" + shown + "\" maps a host that is already mapped");
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<void, std::string> apply_development_hosts(ClientOptions& options,
                                                         std::optional<std::string_view> hosts,
                                                         std::optional<std::string_view> extra_ca) {
  std::string errors;
  if (hosts) {
    auto mappings = parse_development_hosts(*hosts);
    if (!mappings) {
      errors = std::string(kDevHostsVariable) + " ignored: " + mappings.error();
    } else {
      for (const auto& m : *mappings)
        options.connect_to.push_back(m.connect_to());
    }
  }
  if (extra_ca && !extra_ca->empty()) {
    std::string path(*extra_ca);
    if (::access(path.c_str(), R_OK) != 0) {
      if (!errors.empty())
        errors += "; ";
      errors += std::string(kDevExtraCaVariable) + " ignored: cannot read " + path;
    } else {
      options.extra_ca_file = path;
    }
  }
  if (!errors.empty())
    return std::unexpected(errors);
  return {};
}

void apply_development_hosts(ClientOptions& options) {
#if LYCEO_DEVELOPMENT_HOSTS
  auto get = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (!v)
      return std::nullopt;
    return std::string_view(v);
  };
  auto applied = apply_development_hosts(options, get(kDevHostsVariable), get(kDevExtraCaVariable));
  if (!applied)
    warn(applied.error());
#else
  (void)options;
#endif
}

std::expected<Client, Error> build_online_service_client(ClientOptions options,
                                                         std::optional<OwnConnectionOptions> own) {
  apply_development_hosts(options);
  if (own)
    return build_with_own_connections(std::move(options), *own);
  return Client::build(std::move(options));
}

}  // namespace net
