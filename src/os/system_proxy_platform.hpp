#pragma once
// The platform side of the system proxy resolution, shaped like the desktop platform's HTTP stack:
// the current user's Internet settings as NUL-terminated UTF-16 buffers, and an asynchronous
// automatic proxy lookup (a session, a resolver, a request that completes later through a status
// callback on a thread of the stack's own, with a context value that comes back unchanged).
//
// The decision logic in system_proxy.cpp drives these calls exactly as it would on that platform,
// so its handling of every answer (settings that are absent or malformed, detection that finds
// nothing, late and duplicate notifications, handles closing after the waiter gave up) is the same
// here. `linux_platform()` is the real one on this system: settings from the proxy environment
// variables, and no automatic lookup (opening a session fails).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace windows_proxy {

using Handle = std::uint64_t;  // 0 is no handle
using ErrorCode = std::uint32_t;

inline constexpr ErrorCode kErrorSuccess = 0;
inline constexpr ErrorCode kErrorFileNotFound = 2;
inline constexpr ErrorCode kErrorIoPending = 997;
inline constexpr ErrorCode kErrorTimeout = 12002;
inline constexpr ErrorCode kErrorAutodetectionFailed = 12180;

// The longest settings text or proxy host accepted, terminator included.
inline constexpr std::size_t kMaxWideUnits = 32768;

// A NUL-terminated UTF-16 buffer as the stack hands it over: `units` holds the memory from the start
// of the string on; the text ends at the first NUL (which a malformed buffer may lack).
struct WideBuffer {
  std::u16string units;
  static WideBuffer of(std::u16string_view text) {
    WideBuffer b{std::u16string(text)};
    b.units.push_back(u'\0');
    return b;
  }
};

// The current user's Internet settings as reported (absent buffers are null pointers).
struct RawIeProxyConfig {
  bool auto_detect = false;
  std::optional<WideBuffer> auto_config_url;
  std::optional<WideBuffer> proxy;
  std::optional<WideBuffer> proxy_bypass;
};

inline constexpr std::uint32_t kAutoProxyAutoDetect = 1;
inline constexpr std::uint32_t kAutoProxyConfigUrl = 2;
inline constexpr std::uint32_t kAutoDetectDhcp = 1;
inline constexpr std::uint32_t kAutoDetectDnsA = 2;

// The automatic-proxy options handed to the lookup.
struct AutoProxyOptions {
  std::uint32_t flags = 0;
  std::uint32_t auto_detect_flags = 0;
  const char16_t* auto_config_url = nullptr;  // NUL-terminated, or null
  const void* reserved = nullptr;
  std::uint32_t reserved_word = 0;
  bool auto_logon_if_challenged = false;
};

inline constexpr int kSchemeHttp = 1;
inline constexpr int kSchemeHttps = 2;
inline constexpr int kSchemeSocks = 4;

// One entry of a lookup's answer.
struct ProxyResultEntry {
  bool proxy = false;   // false: go direct
  bool bypass = false;  // not consulted
  int scheme = 0;
  std::optional<WideBuffer> host;
  std::uint16_t port = 0;
};
struct ProxyResult {
  std::vector<ProxyResultEntry> entries;
};

// Notifications of the status callback.
inline constexpr std::uint32_t kStatusHandleClosing = 0x00000800;
inline constexpr std::uint32_t kStatusRequestError = 0x00200000;
inline constexpr std::uint32_t kStatusGetProxyForUrlComplete = 0x01000000;
// The notifications asked for (the three above together).
inline constexpr std::uint32_t kCallbackFlags = 0x1200800;

// The status information of a request error.
struct AsyncResult {
  std::uint64_t result = 0;
  std::uint32_t error = 0;
};
static_assert(sizeof(AsyncResult) == 16);

// Called on a thread of the stack: (handle, context value, status, status information, its length).
// Must not throw.
using StatusCallback = void (*)(Handle, std::uintptr_t, std::uint32_t, const void*, std::uint32_t) noexcept;

inline constexpr int kAccessTypeNoProxy = 1;
inline constexpr std::uint32_t kFlagAsync = 0x10000000;

class ProxyPlatform {
 public:
  virtual ~ProxyPlatform() = default;

  // The user's settings, or the error code (kErrorFileNotFound when the user has none).
  virtual std::expected<RawIeProxyConfig, ErrorCode> get_ie_proxy_config_for_current_user() = 0;

  // A session handle, or 0.
  virtual Handle open(std::u16string_view agent, int access_type, std::uint32_t flags) = 0;
  virtual bool set_timeouts(Handle session, int resolve_ms, int connect_ms, int send_ms, int receive_ms) = 0;
  virtual bool set_status_callback(Handle session, StatusCallback callback, std::uint32_t notifications) = 0;
  // kErrorSuccess and the resolver in `resolver`, or an error code.
  virtual ErrorCode create_proxy_resolver(Handle session, Handle& resolver) = 0;
  // Sets the context value that later notifications of `resolver` carry.
  virtual bool set_context_value(Handle resolver, std::uintptr_t context) = 0;
  // kErrorIoPending, then one completion or request-error notification; or an error code.
  virtual ErrorCode get_proxy_for_url_ex(Handle resolver, const char16_t* url,
                                         const AutoProxyOptions& options, std::uintptr_t context) = 0;
  virtual ErrorCode get_proxy_result(Handle resolver, ProxyResult& result) = 0;
  virtual void free_proxy_result(ProxyResult& result) = 0;
  // Closing a resolver is followed, later, by its handle-closing notification.
  virtual bool close_handle(Handle handle) = 0;
};

// The settings on this system, made from the proxy environment variables (read afresh at each
// call): `https_proxy`/`HTTPS_PROXY` and `http_proxy`/`HTTP_PROXY` (the lower-case spelling first,
// each falling back to `all_proxy`/`ALL_PROXY`) become the per-scheme list "http=...;https=...";
// only `all_proxy` set gives its value as the single static entry. No variable set: no settings
// (kErrorFileNotFound). The NO_PROXY variables are read by the resolution itself. There is no
// automatic detection or configuration script here, so `open` fails.
std::shared_ptr<ProxyPlatform> linux_platform();

// The settings `linux_platform` reports for an environment (for tests and diagnostics).
std::expected<RawIeProxyConfig, ErrorCode> settings_from_environment(
    const std::function<std::optional<std::string>(std::string_view)>& env);

// UTF-8 to UTF-16; bytes that are not UTF-8 become lone low surrogates (U+DC80 + byte), so that the
// settings conversion refuses them instead of guessing.
std::u16string widen_escaped(std::string_view utf8);

}  // namespace windows_proxy
