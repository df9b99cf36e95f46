#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "desktop/windows.hpp"
#include "net/url.hpp"

namespace windows {

namespace {

constexpr std::string_view kForbidding = "frame-ancestors 'none'";
constexpr std::string_view kSameOrigin = "frame-ancestors 'self'";

// The request's path as the engine reads it (backslashes, dot segments, tabs and newlines settled;
// query and fragment apart); an empty path counts as "/". A URL that does not parse names no page.
std::optional<std::string> request_path(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->has_opaque_path())
    return std::nullopt;
  return parsed->path().empty() ? std::string("/") : parsed->path();
}

// A header value that is text: visible ASCII, spaces and tabs.
bool is_text_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers::iterator first_header(Headers& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(),
                      [&](const auto& h) { return base::ascii_iequals(h.first, name); });
}

}  // namespace

void workspace_page_headers(const framework::SchemeRequest& request, Headers& headers) {
  auto path = request_path(request.url);
  if (!path || (*path != "/workflow-workspace/index.html" && *path != "/plugins-workspace/index.html"))
    return;
  auto type = first_header(headers, "Content-Type");
  if (type == headers.end() || !is_text_value(type->second) || type->second != "text/html")
    return;
  auto policy = first_header(headers, "Content-Security-Policy");
  if (policy == headers.end() || !is_text_value(policy->second))
    return;

  std::vector<std::string_view> parts;
  std::string_view rest = policy->second;
  for (;;) {
    auto semi = rest.find(';');
    parts.push_back(trim_blanks(rest.substr(0, semi)));
    if (semi == std::string_view::npos)
      break;
    rest.remove_prefix(semi + 1);
  }
  if (std::find(parts.begin(), parts.end(), kForbidding) == parts.end())
    return;
  std::string relaxed;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      relaxed += "; ";
    relaxed += parts[i] == kForbidding ? kSameOrigin : parts[i];
  }
  policy->second = std::move(relaxed);
  // The relaxed policy is the only one the page gets.
  auto first = policy - headers.begin();
  for (auto i = headers.size(); i-- > static_cast<std::size_t>(first) + 1;)
    if (base::ascii_iequals(headers[i].first, "Content-Security-Policy"))
      headers.erase(headers.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace windows
