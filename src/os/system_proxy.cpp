#include "os/system_proxy.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "os/system_proxy_platform.hpp"

namespace windows_proxy {

std::string_view to_string(SystemProxyError e) {
  switch (e) {
    case SystemProxyError::Unavailable:
      return "Unavailable";
    case SystemProxyError::Timeout:
      return "Timeout";
    case SystemProxyError::Unsupported:
      return "Unsupported";
    case SystemProxyError::Busy:
      return "Busy";
  }
  return "Unavailable";
}

std::string_view to_string(LookupError e) {
  if (e == LookupError::NotDetected)
    return "NotDetected";
  return to_string(static_cast<SystemProxyError>(e));
}

namespace {

std::unexpected<SystemProxyError> fail(SystemProxyError e) {
  return std::unexpected(e);
}
std::unexpected<LookupError> lookup_fail(LookupError e) {
  return std::unexpected(e);
}
LookupError widen_error(SystemProxyError e) {
  return static_cast<LookupError>(e);
}

// --- UTF-16 ----------------------------------------------------------------------------------------

// The text of a NUL-terminated buffer whose terminator lies within the first 32,768 units.
std::expected<std::string, SystemProxyError> narrow(const WideBuffer& buffer) {
  const std::u16string& u = buffer.units;
  std::size_t end = 0;
  const std::size_t scan = std::min(u.size(), kMaxWideUnits);
  while (end < scan && u[end] != u'\0')
    ++end;
  if (end == scan)
    return fail(SystemProxyError::Unsupported);  // no terminator within the limit
  std::string out;
  out.reserve(end);
  for (std::size_t i = 0; i < end; ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= end || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF)
        return fail(SystemProxyError::Unsupported);
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail(SystemProxyError::Unsupported);
    }
    base::utf8_append(out, c);
  }
  return out;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v)
    return std::nullopt;
  return std::string(v);
}

const EnvLookup& env_of(const Sources& sources) {
  static const EnvLookup fallback = process_env;
  return sources.env ? sources.env : fallback;
}

std::shared_ptr<ProxyPlatform> platform_of(const Sources& sources) {
  return sources.platform ? sources.platform : linux_platform();
}

// The destination's host as text (IPv6 in brackets); none for a URL without one.
std::optional<std::string> host_text(const net::Url& url) {
  switch (url.host_kind()) {
    case net::HostKind::domain:
    case net::HostKind::ipv4:
    case net::HostKind::ipv6:
      if (url.host().empty())
        return std::nullopt;
      return url.host();
    default:
      return std::nullopt;
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Pieces of `text` split at every `sep`, trimmed, empty ones dropped.
std::vector<std::string_view> split_trimmed(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view piece = base::trim(text.substr(start, end - start));
    if (!piece.empty())
      out.push_back(piece);
    start = end + 1;
  }
  return out;
}

// --- The lookup context ----------------------------------------------------------------------------

// Shared between the blocking job and the status callback for one request, reference-counted by
// hand: the job holds one reference, the platform another from the moment the context value is set
// until the resolver's handle-closing notification, and each notification a temporary one. A
// notification that arrives after the waiter gave up therefore still finds live memory.
struct ResolverContext {
  std::atomic<int> refs{1};  // the blocking job's
  std::u16string destination;
  std::optional<std::u16string> script_url;
  AutoProxyOptions options;
  SharedPermit permit;
  std::shared_ptr<ProxyPlatform> platform;

  std::mutex m;  // guards `slot` and `abandoned`
  std::condition_variable cv;
  std::optional<Lookup> slot;  // written at most once, never after `abandoned`
  bool abandoned = false;

  void add_ref() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
};

Lookup lookup_error_for(ErrorCode code) {
  if (code == kErrorAutodetectionFailed)
    return lookup_fail(LookupError::NotDetected);
  if (code == kErrorTimeout)
    return lookup_fail(LookupError::Timeout);
  return lookup_fail(LookupError::Unavailable);
}

Lookup outcome_of_result(ProxyPlatform& platform, Handle resolver) {
  ProxyResult result;
  const ErrorCode code = platform.get_proxy_result(resolver, result);
  if (code != kErrorSuccess)
    return lookup_error_for(code);
  struct Free {
    ProxyPlatform& platform;
    ProxyResult& result;
    ~Free() { platform.free_proxy_result(result); }
  } free_on_exit{platform, result};

  if (result.entries.size() != 1)
    return lookup_fail(LookupError::Unsupported);
  const ProxyResultEntry& entry = result.entries.front();
  if (!entry.proxy)
    return SystemProxy::direct();
  if ((entry.scheme != kSchemeHttp && entry.scheme != kSchemeHttps) || entry.port == 0 || !entry.host)
    return lookup_fail(LookupError::Unsupported);
  auto host = narrow(*entry.host);
  if (!host)
    return lookup_fail(LookupError::Unsupported);
  std::string text = entry.scheme == kSchemeHttp ? "http://" : "https://";
  if (contains(*host, ":") && !host->starts_with("["))
    text += "[" + *host + "]";
  else
    text += *host;
  text += ":" + std::to_string(entry.port);
  auto parsed = parse_destination(text);
  if (!parsed)
    return lookup_fail(widen_error(parsed.error()));
  return SystemProxy::proxy(std::move(*parsed));
}

Lookup outcome_of_error(const void* info, std::uint32_t length) {
  if (info == nullptr || length < sizeof(AsyncResult))
    return lookup_fail(LookupError::Unavailable);
  AsyncResult r;
  std::memcpy(&r, info, sizeof r);
  return lookup_error_for(r.error);
}

// The status callback: runs on the platform's thread and never throws.
void on_resolver_complete(Handle handle, std::uintptr_t context, std::uint32_t status, const void* info,
                          std::uint32_t length) noexcept {
  auto* ctx = reinterpret_cast<ResolverContext*>(context);
  if (ctx == nullptr)
    return;
  if (status == kStatusHandleClosing) {
    ctx->release();  // the platform's reference
    return;
  }
  if (status != kStatusGetProxyForUrlComplete && status != kStatusRequestError)
    return;
  ctx->add_ref();
  try {
    std::unique_lock lock(ctx->m);
    if (!ctx->abandoned && !ctx->slot) {
      Lookup outcome = status == kStatusRequestError ? outcome_of_error(info, length)
                                                     : outcome_of_result(*ctx->platform, handle);
      ctx->slot.emplace(std::move(outcome));
      ctx->cv.notify_one();
    }
  } catch (...) {
    // Nothing may unwind into the platform's thread; the waiter then times out.
  }
  ctx->release();
}

}  // namespace

// --- Permits -------------------------------------------------------------------------------------

Permit::~Permit() {
  if (pool_)
    pool_->give_back();
}

PermitPool::PermitPool(Private, std::size_t permits) : available_(permits) {}

std::shared_ptr<PermitPool> PermitPool::create(std::size_t permits) {
  return std::make_shared<PermitPool>(Private{}, permits);
}

std::optional<SharedPermit> PermitPool::try_acquire() {
  std::size_t n = available_.load(std::memory_order_acquire);
  while (n > 0) {
    if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel))
      return SharedPermit(new Permit(shared_from_this()));
  }
  return std::nullopt;
}

std::size_t PermitPool::available() const {
  return available_.load(std::memory_order_acquire);
}

void PermitPool::give_back() {
  available_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<PermitPool> resolver_permits() {
  static const std::shared_ptr<PermitPool> pool = PermitPool::create(kResolverPermits);
  return pool;
}

// --- Matching rules --------------------------------------------------------------------------------

namespace {

// The length of the separator at `i` (a comma or a Unicode white-space character), 0 when there is
// none. A byte that does not begin valid UTF-8 belongs to an entry.
std::size_t bypass_separator_at(std::string_view list, std::size_t i) {
  if (list[i] == ',')
    return 1;
  auto c = base::utf8_decode_one(list.substr(i));
  return c && base::is_unicode_white_space(c->code_point) ? c->length : 0;
}

}  // namespace

bool bypass_match(std::string_view list, std::string_view host) {
  const std::string lower_host = base::ascii_lower(host);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size()) {
      const std::size_t n = bypass_separator_at(list, i);
      if (n == 0)
        break;
      i += n;
    }
    std::size_t start = i;
    while (i < list.size() && bypass_separator_at(list, i) == 0)
      ++i;
    std::string_view item = list.substr(start, i - start);
    if (item.empty())
      continue;
    if (item == "*")
      return true;
    if (std::size_t colon = item.rfind(':'); colon != std::string_view::npos) {
      if (item.substr(colon + 1) != "443")
        continue;
      item = item.substr(0, colon);
    }
    while (item.starts_with("*."))
      item.remove_prefix(2);
    while (item.starts_with("."))
      item.remove_prefix(1);
    if (item.empty())
      continue;
    const std::string lower_item = base::ascii_lower(item);
    if (lower_host == lower_item)
      return true;
    if (lower_host.size() > lower_item.size() && lower_host.ends_with(lower_item) &&
        lower_host[lower_host.size() - lower_item.size() - 1] == '.')
      return true;
  }
  return false;
}

bool wildcard_match(std::string_view pattern, std::string_view subject) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t p = 0, s = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(subject[s])) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

std::expected<std::string, SystemProxyError> parse_destination(std::string_view text) {
  if (text.size() > kMaxDestinationBytes || !base::utf8_valid(text))
    return fail(SystemProxyError::Unsupported);
  for (std::string_view rest = text; !rest.empty();) {
    auto c = base::utf8_decode_one(rest);
    if (!c || base::is_unicode_white_space(c->code_point))
      return fail(SystemProxyError::Unsupported);
    rest.remove_prefix(c->length);
  }
  auto url = net::Url::parse(text);
  if (!url)
    return fail(SystemProxyError::Unsupported);
  if (url->scheme() != "http" && url->scheme() != "https")
    return fail(SystemProxyError::Unsupported);
  if (!host_text(*url) || url->port() == std::optional<std::uint16_t>(0) || !url->username().empty() ||
      !url->password().empty() || url->path() != "/" || url->query() || url->fragment())
    return fail(SystemProxyError::Unsupported);
  return url->href();
}

// --- The decision ----------------------------------------------------------------------------------

std::string bypass_list(const EnvLookup& env) {
  if (auto lower = env("no_proxy"); lower && base::utf8_valid(*lower) && !base::trim(*lower).empty())
    return *lower;
  if (auto upper = env("NO_PROXY"); upper && base::utf8_valid(*upper))
    return *upper;
  return {};
}

Resolution detect_system_proxy(const net::Url& destination, const SharedPermit& permit,
                               const Sources& sources) {
  const std::string list = bypass_list(env_of(sources));
  auto host = host_text(destination);
  if (!host)
    return fail(SystemProxyError::Unsupported);
  if (bypass_match(list, *host))
    return SystemProxy::direct();
  auto platform = platform_of(sources);
  auto settings = ie_proxy_config(*platform);
  if (!settings)
    return fail(settings.error());
  Sources pinned = sources;
  pinned.platform = std::move(platform);
  return proxy_for_url(*settings, destination, permit, pinned);
}

std::expected<IeProxyConfig, SystemProxyError> ie_proxy_config(ProxyPlatform& platform) {
  auto raw = platform.get_ie_proxy_config_for_current_user();
  if (!raw) {
    if (raw.error() == kErrorFileNotFound)
      return IeProxyConfig{};
    return fail(SystemProxyError::Unavailable);
  }
  // The buffers are owned values here, so they are released on every path.
  IeProxyConfig out;
  out.auto_detect = raw->auto_detect;
  if (raw->proxy) {
    auto text = narrow(*raw->proxy);
    if (!text)
      return fail(text.error());
    out.proxy = std::move(*text);
  }
  if (raw->proxy_bypass) {
    auto text = narrow(*raw->proxy_bypass);
    if (!text)
      return fail(text.error());
    out.proxy_bypass = std::move(*text);
  }
  if (raw->auto_config_url) {
    auto text = narrow(*raw->auto_config_url);
    if (!text)
      return fail(text.error());
    if (!text->empty())
      out.auto_config_url = std::move(*text);
  }
  return out;
}

Resolution proxy_entry_url(std::string_view entry) {
  entry = base::trim(entry);
  if (entry.empty() || contains(entry, ";") || contains(entry, "="))
    return fail(SystemProxyError::Unsupported);
  std::string text = contains(entry, "://") ? std::string(entry) : "http://" + std::string(entry);
  auto parsed = parse_destination(text);
  if (!parsed)
    return fail(parsed.error());
  return SystemProxy::proxy(std::move(*parsed));
}

Resolution proxy_for_url(const IeProxyConfig& settings, const net::Url& destination,
                         const SharedPermit& permit, const Sources& sources) {
  if (settings.auto_config_url || settings.auto_detect) {
    Lookup looked = resolve_with_winhttp(settings, destination, permit, sources);
    if (looked)
      return std::move(*looked);
    if (looked.error() != LookupError::NotDetected)
      return fail(static_cast<SystemProxyError>(looked.error()));
    if (settings.auto_config_url)
      return fail(SystemProxyError::Unavailable);
    // Detection alone found nothing: the static settings decide.
  }

  auto host = host_text(destination);
  if (!host)
    return fail(SystemProxyError::Unsupported);

  for (std::string_view piece : split_trimmed(settings.proxy_bypass, ';')) {
    if (base::ascii_iequals(piece, "<local>")) {
      if (!contains(*host, "."))
        return SystemProxy::direct();
      continue;
    }
    const std::string with_port = *host + ":443";
    if (wildcard_match(piece, *host) || wildcard_match(piece, with_port) ||
        wildcard_match(piece, "https://" + *host) || wildcard_match(piece, "https://" + with_port))
      return SystemProxy::direct();
  }

  if (!settings.proxy || base::trim(*settings.proxy).empty())
    return SystemProxy::direct();
  const std::vector<std::string_view> entries = split_trimmed(*settings.proxy, ';');

  bool any_keyed = false;
  for (std::string_view e : entries)
    any_keyed = any_keyed || contains(e, "=");
  if (!any_keyed) {
    if (entries.size() != 1)
      return fail(SystemProxyError::Unsupported);
    return proxy_entry_url(entries.front());
  }

  std::vector<std::string_view> https_values;
  bool only_http_or_ftp = true;
  for (std::string_view e : entries) {
    const std::size_t eq = e.find('=');
    if (eq == std::string_view::npos)
      return fail(SystemProxyError::Unsupported);
    const std::string_view key = base::trim(e.substr(0, eq));
    if (base::ascii_iequals(key, "https"))
      https_values.push_back(e.substr(eq + 1));
    else if (!base::ascii_iequals(key, "http") && !base::ascii_iequals(key, "ftp"))
      only_http_or_ftp = false;
  }
  if (https_values.size() == 1)
    return proxy_entry_url(https_values.front());
  if (https_values.size() > 1)
    return fail(SystemProxyError::Unsupported);
  if (only_http_or_ftp)
    return SystemProxy::direct();
  return fail(SystemProxyError::Unsupported);
}

Lookup resolve_with_winhttp(const IeProxyConfig& settings, const net::Url& destination,
                            const SharedPermit& permit, const Sources& sources) {
  if (settings.auto_config_url) {
    auto script = net::Url::parse(*settings.auto_config_url);
    if (!script || (script->scheme() != "https" && script->scheme() != "http") ||
        !script->username().empty() || !script->password().empty())
      return lookup_fail(LookupError::Unsupported);
  }
  std::shared_ptr<ProxyPlatform> platform = platform_of(sources);

  const Handle session = platform->open(kLookupAgent, kAccessTypeNoProxy, kFlagAsync);
  if (session == 0)
    return lookup_fail(LookupError::Unavailable);
  Handle resolver = 0;
  // Handles close on every path: the resolver first (its closing notification releases the
  // platform's reference to the context), then the session.
  struct Close {
    ProxyPlatform& platform;
    const Handle& resolver;
    Handle session;
    ~Close() {
      if (resolver != 0)
        platform.close_handle(resolver);
      platform.close_handle(session);
    }
  } close_on_exit{*platform, resolver, session};

  if (!platform->set_timeouts(session, kLookupStackTimeoutMs, kLookupStackTimeoutMs, kLookupStackTimeoutMs,
                              kLookupStackTimeoutMs) ||
      !platform->set_status_callback(session, &on_resolver_complete, kCallbackFlags))
    return lookup_fail(LookupError::Unavailable);

  const ErrorCode created = platform->create_proxy_resolver(session, resolver);
  if (created == kErrorAutodetectionFailed)
    return lookup_fail(LookupError::NotDetected);
  if (created == kErrorTimeout)
    return lookup_fail(LookupError::Timeout);
  if (created != kErrorSuccess || resolver == 0) {
    resolver = 0;
    return lookup_fail(LookupError::Unavailable);
  }

  auto* ctx = new ResolverContext;
  ctx->destination = widen_escaped(destination.href());
  ctx->destination.push_back(u'\0');
  if (settings.auto_config_url) {
    ctx->script_url = widen_escaped(*settings.auto_config_url);
    ctx->script_url->push_back(u'\0');
    ctx->options.flags = kAutoProxyConfigUrl;
    ctx->options.auto_detect_flags = 0;
    ctx->options.auto_config_url = ctx->script_url->c_str();
  } else {
    ctx->options.flags = kAutoProxyAutoDetect;
    ctx->options.auto_detect_flags = kAutoDetectDhcp | kAutoDetectDnsA;
  }
  ctx->permit = permit;
  ctx->platform = platform;

  const auto context_value = reinterpret_cast<std::uintptr_t>(ctx);
  ctx->add_ref();  // the platform's
  if (!platform->set_context_value(resolver, context_value)) {
    ctx->release();  // the platform never got it
    ctx->release();
    return lookup_fail(LookupError::Unavailable);
  }

  Lookup outcome = lookup_fail(LookupError::Unavailable);
  const ErrorCode asked =
      platform->get_proxy_for_url_ex(resolver, ctx->destination.c_str(), ctx->options, context_value);
  if (asked == kErrorIoPending) {
    std::unique_lock lock(ctx->m);
    const auto deadline = std::chrono::steady_clock::now() + sources.lookup_wait;
    ctx->cv.wait_until(lock, deadline, [&] { return ctx->slot.has_value(); });
    if (ctx->slot) {
      outcome = std::move(*ctx->slot);
      ctx->slot.reset();
    } else {
      outcome = lookup_fail(LookupError::Timeout);
    }
    ctx->abandoned = true;
  } else if (asked == kErrorTimeout) {
    outcome = lookup_fail(LookupError::Timeout);
  } else if (asked == kErrorAutodetectionFailed) {
    outcome = lookup_fail(LookupError::NotDetected);
  } else {
    // A synchronous failure: any notification that still comes finds nothing to do.
    std::lock_guard lock(ctx->m);
    ctx->abandoned = true;
  }

  // Close the resolver, drop this job's reference, then close the session.
  platform->close_handle(resolver);
  resolver = 0;
  ctx->release();
  return outcome;
}

// --- The asynchronous entry ------------------------------------------------------------------------

runtime::Task<Resolution> resolve_system_proxy(runtime::Runtime& rt, net::Url destination,
                                               std::chrono::steady_clock::duration time_limit,
                                               std::shared_ptr<PermitPool> pool, Sources sources) {
  auto permit = pool->try_acquire();
  if (!permit)
    co_return fail(SystemProxyError::Busy);
  auto job = [destination = std::move(destination), permit = std::move(*permit),
              sources = std::move(sources)]() mutable {
    const SharedPermit held = std::move(permit);
    return detect_system_proxy(destination, held, sources);
  };
  auto blocking = runtime::spawn_blocking(rt, std::move(job));
  auto limited = runtime::timeout(time_limit, std::move(blocking));
  auto waited = co_await std::move(limited);
  if (!waited)
    co_return fail(SystemProxyError::Timeout);
  if (!*waited)
    co_return fail(SystemProxyError::Unavailable);
  co_return std::move(**waited);
}

}  // namespace windows_proxy
