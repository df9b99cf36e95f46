#pragma once
// Which proxy the user's system settings want for one destination URL, asked on behalf of the local
// service, which cannot read those settings itself. The model gateway's system-proxy route calls
// `resolve_system_proxy` for each allowed destination.
//
// The decision follows the desktop platform's own rules: the NO_PROXY variables first, then the
// user's Internet settings (automatic detection or a configuration script, else the static proxy
// list with its bypass rules). The settings and the automatic proxy lookup are reached through
// `ProxyPlatform` (system_proxy_platform.hpp), which mirrors the platform HTTP stack's calls; on
// Linux it is fed from the proxy environment variables and has no automatic detection.
//
// Nothing is cached: every call reads the variables and the settings afresh.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

#include "net/url.hpp"

namespace windows_proxy {

class ProxyPlatform;

// The answer for one destination.
struct SystemProxy {
  enum class Kind { Direct, Proxy };
  Kind kind = Kind::Direct;
  // For Proxy: the normalised http or https URL of the proxy, ending in "/".
  std::string url;

  static SystemProxy direct() { return {}; }
  static SystemProxy proxy(std::string url) { return {Kind::Proxy, std::move(url)}; }
  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};

// One byte each; callers rely on the order.
enum class SystemProxyError : std::uint8_t { Unavailable = 0, Timeout = 1, Unsupported = 2, Busy = 3 };

// The automatic lookup's outcomes: the four public ones and `NotDetected` (automatic detection found
// no configuration), which never leaves `proxy_for_url`.
enum class LookupError : std::uint8_t {
  Unavailable = 0,
  Timeout = 1,
  Unsupported = 2,
  Busy = 3,
  NotDetected = 255
};

std::string_view to_string(SystemProxyError e);
std::string_view to_string(LookupError e);

using Resolution = std::expected<SystemProxy, SystemProxyError>;
using Lookup = std::expected<SystemProxy, LookupError>;

// The current user's Internet settings, converted.
struct IeProxyConfig {
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;  // never empty
  std::optional<std::string> proxy;            // the static proxy list
  std::string proxy_bypass;                    // ";"-separated, empty when none
  friend bool operator==(const IeProxyConfig&, const IeProxyConfig&) = default;
};

// --- Permits -------------------------------------------------------------------------------------

inline constexpr std::size_t kResolverPermits = 4;

class PermitPool;

// One taken permit; returned to its pool when the last holder lets go. The blocking job and the
// lookup context share it, so a resolution whose caller gave up keeps its permit until the work
// behind it has ended.
class Permit {
 public:
  ~Permit();
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

 private:
  friend class PermitPool;
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<PermitPool> pool_;
};
using SharedPermit = std::shared_ptr<Permit>;

// A fixed number of permits, taken without waiting.
class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  static std::shared_ptr<PermitPool> create(std::size_t permits);
  // None when every permit is taken.
  std::optional<SharedPermit> try_acquire();
  std::size_t available() const;

  struct Private {};
  PermitPool(Private, std::size_t permits);

 private:
  friend class Permit;
  void give_back();
  std::atomic<std::size_t> available_;
};

// The process-wide pool of 4 permits, made on first use.
std::shared_ptr<PermitPool> resolver_permits();

// --- Where the answers come from -----------------------------------------------------------------

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Sources {
  // The process environment when empty.
  EnvLookup env;
  // The platform's settings and lookup; the process-wide Linux one when empty.
  std::shared_ptr<ProxyPlatform> platform;
  // How long the blocking side waits for the automatic lookup to complete.
  std::chrono::milliseconds lookup_wait = std::chrono::seconds(8);
};

// The platform HTTP stack's own time-outs for the automatic lookup (resolve, connect, send, receive).
inline constexpr int kLookupStackTimeoutMs = 2000;
// The time limit the gateway's route gives each resolution.
inline constexpr std::chrono::seconds kRouteTimeLimit{8};
// The user agent under which the automatic lookup's session is opened.
inline constexpr std::u16string_view kLookupAgent = u"Brevaro-SystemProxy/1";

// --- The resolution ------------------------------------------------------------------------------

// Asynchronous: takes a permit without waiting (none: Busy), runs `detect_system_proxy` on the
// blocking pool and waits for it at most `time_limit` (then Timeout; the job runs on, holding its
// permit, and its answer is dropped). A failed or panicked job gives Unavailable.
runtime::Task<Resolution> resolve_system_proxy(runtime::Runtime& rt, net::Url destination,
                                               std::chrono::steady_clock::duration time_limit,
                                               std::shared_ptr<PermitPool> pool, Sources sources = {});

// Blocking: the whole resolution for one destination.
Resolution detect_system_proxy(const net::Url& destination, const SharedPermit& permit,
                               const Sources& sources);

// The NO_PROXY list that applies: `no_proxy` when set, valid UTF-8 and not blank (used untrimmed),
// else `NO_PROXY` when set and valid UTF-8 (even blank), else empty.
std::string bypass_list(const EnvLookup& env);

// The user's settings from the platform; no settings at all gives the empty settings.
std::expected<IeProxyConfig, SystemProxyError> ie_proxy_config(ProxyPlatform& platform);

// The decision from the settings.
Resolution proxy_for_url(const IeProxyConfig& settings, const net::Url& destination,
                         const SharedPermit& permit, const Sources& sources);

// The automatic lookup through the platform (a configuration script, or detection).
Lookup resolve_with_winhttp(const IeProxyConfig& settings, const net::Url& destination,
                            const SharedPermit& permit, const Sources& sources);

// One entry of the static proxy list ("host:port", "http://host:port") as a proxy URL.
Resolution proxy_entry_url(std::string_view entry);

// --- Matching rules shared with the gateway's route -----------------------------------------------

// True when `host` (an IPv6 address in brackets) is exempt under the NO_PROXY-style `list`: items
// separated by commas or white space; "*" matches every host; an item with ":" counts only with
// ":443" at its end (which is cut off); leading "*." repetitions and then leading dots are removed; a
// host matches an item equal to it or ending in "." followed by it, ASCII case ignored.
bool bypass_match(std::string_view list, std::string_view host);

// True when the whole `subject` matches the whole `pattern`, "*" standing for any run of characters
// (none included), ASCII case ignored.
bool wildcard_match(std::string_view pattern, std::string_view subject);

inline constexpr std::size_t kMaxDestinationBytes = 2048;

// The normalised text of an http or https URL with a host and nothing else (lower-case scheme and
// host, default port dropped, path "/"); Unsupported for anything else: longer than 2048 bytes, any
// white space, not a URL, another scheme, no host, port 0, user name or password, a path other than
// "/", a query or a fragment.
std::expected<std::string, SystemProxyError> parse_destination(std::string_view text);

}  // namespace windows_proxy
