#include "os/system_proxy_platform.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace windows_proxy {

std::u16string widen_escaped(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    auto c = base::utf8_decode_one(utf8);
    if (!c) {
      out.push_back(static_cast<char16_t>(0xDC80 + static_cast<unsigned char>(utf8.front())));
      utf8.remove_prefix(1);
      continue;
    }
    char32_t cp = c->code_point;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    utf8.remove_prefix(c->length);
  }
  return out;
}

namespace {

// The lower-case spelling first, as the usual command-line clients read them; blank counts as unset.
std::optional<std::string> either(const std::function<std::optional<std::string>(std::string_view)>& env,
                                  std::string_view lower, std::string_view upper) {
  for (std::string_view name : {lower, upper}) {
    auto v = env(name);
    if (v && !base::trim(*v).empty())
      return v;
  }
  return std::nullopt;
}

class LinuxPlatform final : public ProxyPlatform {
 public:
  std::expected<RawIeProxyConfig, ErrorCode> get_ie_proxy_config_for_current_user() override {
    return settings_from_environment([](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
  }
  // No automatic detection or configuration scripts on this system; the settings never ask for them.
  Handle open(std::u16string_view, int, std::uint32_t) override { return 0; }
  bool set_timeouts(Handle, int, int, int, int) override { return false; }
  bool set_status_callback(Handle, StatusCallback, std::uint32_t) override { return false; }
  ErrorCode create_proxy_resolver(Handle, Handle& resolver) override {
    resolver = 0;
    return kErrorFileNotFound;
  }
  bool set_context_value(Handle, std::uintptr_t) override { return false; }
  ErrorCode get_proxy_for_url_ex(Handle, const char16_t*, const AutoProxyOptions&, std::uintptr_t) override {
    return kErrorFileNotFound;
  }
  ErrorCode get_proxy_result(Handle, ProxyResult&) override { return kErrorFileNotFound; }
  void free_proxy_result(ProxyResult& result) override { result.entries.clear(); }
  bool close_handle(Handle) override { return false; }
};

}  // namespace

std::expected<RawIeProxyConfig, ErrorCode> settings_from_environment(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  const auto all = either(env, "all_proxy", "ALL_PROXY");
  const auto http = either(env, "http_proxy", "HTTP_PROXY");
  const auto https = either(env, "https_proxy", "HTTPS_PROXY");
  if (!all && !http && !https)
    return std::unexpected(kErrorFileNotFound);
  RawIeProxyConfig raw;
  std::string list;
  if (!http && !https) {
    list = *all;
  } else {
    const auto http_value = http ? http : all;
    const auto https_value = https ? https : all;
    if (http_value)
      list = "http=" + *http_value;
    if (https_value)
      list += (list.empty() ? "" : ";") + std::string("https=") + *https_value;
  }
  raw.proxy = WideBuffer::of(widen_escaped(list));
  return raw;
}

std::shared_ptr<ProxyPlatform> linux_platform() {
  static const std::shared_ptr<ProxyPlatform> platform = std::make_shared<LinuxPlatform>();
  return platform;
}

}  // namespace windows_proxy
