#include "plugins_net/updater.hpp"
#include "base/result.hpp"
#include "net/development_hosts.hpp"
#include "plugins_net/message_text.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <boost/json.hpp>

namespace plugins_net::updater {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------------
// Versions

namespace {
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0'))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  if (!text.empty() && text[0] == 'v')
    text.remove_prefix(1);
  Version v;
  v.text = std::string(text);
  auto plus = text.find('+');
  auto core = text.substr(0, plus);
  auto dash = core.find('-');
  std::string_view nums = core.substr(0, dash);
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = nums.find('.');
    if ((i < 2) != (dot != std::string_view::npos))
      return std::nullopt;
    auto n = number(nums.substr(0, dot));
    if (!n)
      return std::nullopt;
    *parts[i] = *n;
    nums = dot == std::string_view::npos ? std::string_view{} : nums.substr(dot + 1);
  }
  if (dash != std::string_view::npos) {
    std::string_view pre = core.substr(dash + 1);
    while (true) {
      auto dot = pre.find('.');
      auto id = pre.substr(0, dot);
      if (id.empty() || (all_digits(id) && !number(id)))
        return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos)
        break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major))
    return c;
  if (int c = cmp(a.minor, b.minor))
    return c;
  if (int c = cmp(a.patch, b.patch))
    return c;
  // A pre-release sorts before its release.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (int c = cmp(*number(x), *number(y)))
        return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

// ---------------------------------------------------------------------------------------------------
// Settings and endpoint

std::expected<Settings, std::string> Settings::from_json(const json::value& settings) {
  const auto* obj = settings.if_object();
  if (!obj)
    return std::unexpected("the updater has no configuration");
  Settings s;
  if (const auto* eps = obj->if_contains("endpoints"); eps && eps->is_array()) {
    for (const auto& e : eps->as_array()) {
      if (!e.is_string())
        return std::unexpected("the updater's endpoints must be strings");
      s.endpoints.emplace_back(e.as_string());
    }
  }
  if (const auto* key = obj->if_contains("pubkey"); key && key->is_string())
    s.pubkey = std::string(key->as_string());
  if (s.pubkey.empty())
    return std::unexpected("the updater has no public key");
  return s;
}

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}
// The endpoint is a URL, so whatever goes into it is percent-encoded where it is not URL-safe.
std::string encode_component(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '+')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}
}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string> values[] = {
      {"target", encode_component(target)},
      {"arch", encode_component(arch)},
      {"current_version", encode_component(current_version)}};
  for (const auto& [name, value] : values) {
    replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(out, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Manifest

namespace {
std::optional<std::string> str(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string())
    return std::string(v->as_string());
  return std::nullopt;
}

std::expected<std::string, std::string> signature_text(std::string s) {
  if (s.starts_with("untrusted comment:"))
    return s;
  auto decoded = minisign::base64_decode(s);
  if (!decoded)
    return std::unexpected("the update manifest's signature is neither a signature file nor base64 of one");
  return *decoded;
}
}  // namespace

std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view body,
                                                                  const Version& current,
                                                                  std::string_view platform_key) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object())
    return std::unexpected("the update manifest is not a JSON object");
  const auto& o = v.as_object();
  auto version_text = str(o, "version");
  if (!version_text)
    return std::unexpected("the update manifest has no version");
  auto version = Version::parse(*version_text);
  if (!version)
    return std::unexpected(
        fmt::format("the update manifest's version `{}` is not a semantic version", *version_text));
  // Only a newer release is offered: an older one, even validly signed, could bring back fixed flaws.
  if (!(current < *version))
    return std::optional<Release>{};
  const json::object* target = &o;
  if (const auto* platforms = o.if_contains("platforms")) {
    const auto* p = platforms->is_object() ? platforms->as_object().if_contains(platform_key) : nullptr;
    if (!p || !p->is_object())
      return std::unexpected(
          fmt::format("the update manifest has no release for platform `{}`", platform_key));
    target = &p->as_object();
  }
  Release r;
  r.current_version = current.text;
  r.version = version->text;
  r.notes = str(o, "notes");
  r.date = str(o, "pub_date");
  auto url = str(*target, "url");
  auto sig = str(*target, "signature");
  if (!url || url->empty())
    return std::unexpected("the update manifest has no download URL");
  if (!sig || sig->empty())
    return std::unexpected("the update manifest has no signature");
  auto text = signature_text(std::move(*sig));
  if (!text)
    return std::unexpected(text.error());
  r.url = std::move(*url);
  r.signature = std::move(*text);
  r.raw = std::move(v);
  return std::optional<Release>(std::move(r));
}

// ---------------------------------------------------------------------------------------------------
// Updater

namespace {
std::expected<void, std::string> transport_allowed(std::string_view url, bool insecure_ok) {
  auto parsed = net::Url::parse(url);
  if (!parsed)
    return std::unexpected(fmt::format("`{}` is not a valid URL", url));
  if (parsed->scheme() == "https" || (insecure_ok && parsed->scheme() == "http"))
    return {};
  return std::unexpected(fmt::format("`{}` does not use https", url));
}
}  // namespace

std::expected<Updater, std::string> Updater::make(Settings settings, Options options) {
  auto key = minisign::parse_public_key_base64(settings.pubkey);
  if (!key)
    return std::unexpected(fmt::format("the updater's public key is unusable: {}", key.error()));
  if (!Version::parse(options.current_version))
    return std::unexpected(
        fmt::format("the running version `{}` is not a semantic version", options.current_version));
  net::ClientOptions co = options.client;
  if (!co.connect_timeout)
    co.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout);
  co.max_redirects = kMaxDownloadRedirects;
  // Every hop must keep to https: the signature guards the bytes, the transport guards the manifest.
  bool insecure = options.allow_insecure_transport;
  co.redirect_check = [insecure](const net::Url& next) -> std::optional<std::string> {
    if (auto ok = transport_allowed(next.href(), insecure); !ok)
      return ok.error();
    return std::nullopt;
  };
  // The update endpoint is one of the online services: a development run points it at its stand-in.
  auto client = net::build_online_service_client(std::move(co));
  if (!client)
    return std::unexpected(
        fmt::format("the updater's HTTP client could not be built: {}", client.error().to_string()));
  Updater u;
  u.key_ = *key;
  u.settings_ = std::make_shared<const Settings>(std::move(settings));
  u.options_ = std::make_shared<const Options>(std::move(options));
  u.client_ = std::make_shared<const net::Client>(std::move(*client));
  return u;
}

runtime::Task<std::expected<std::optional<Release>, std::string>> Updater::check() const {
  auto settings = settings_;
  auto options = options_;
  auto client = client_;
  auto current = *Version::parse(options->current_version);
  std::string platform_key = options->target + "-" + options->arch;
  if (settings->endpoints.empty())
    co_return base::fail("the updater has no endpoints configured");
  std::string last_error;
  for (const auto& endpoint : settings->endpoints) {
    std::string url = fill_endpoint(endpoint, options->target, options->arch, current.text);
    if (auto ok = transport_allowed(url, options->allow_insecure_transport); !ok) {
      last_error = ok.error();
      continue;
    }
    net::Request req;
    req.url = url;
    req.headers.add("Accept", "application/json");
    req.timeout = options->check_timeout;
    auto resp = co_await client->send(std::move(req));
    if (!resp) {
      last_error = fmt::format("the update check failed: {}", resp.error().to_string());
      continue;
    }
    if (resp->status() == 204)
      co_return std::optional<Release>{};
    if (resp->status() < 200 || resp->status() >= 300) {
      last_error = fmt::format("the update endpoint answered status {}", resp->status());
      continue;
    }
    auto body = co_await resp->read_all(kMaxManifestBytes);
    if (!body) {
      last_error = fmt::format("the update manifest could not be read: {}", body.error().to_string());
      continue;
    }
    auto release = parse_manifest(*body, current, platform_key);
    if (!release) {
      last_error = release.error();
      continue;
    }
    co_return std::move(*release);
  }
  co_return std::unexpected(last_error);
}

runtime::Task<std::expected<std::string, std::string>> Updater::download(Release release,
                                                                         Progress progress) const {
  auto options = options_;
  auto client = client_;
  auto key = key_;
  auto current = *Version::parse(options->current_version);
  auto version = Version::parse(release.version);
  if (!version || !(current < *version))
    co_return std::unexpected(
        fmt::format("release {} is not newer than the running version {}", release.version, current.text));
  if (auto ok = transport_allowed(release.url, options->allow_insecure_transport); !ok)
    co_return std::unexpected(ok.error());
  net::Request req;
  req.url = release.url;
  req.headers.add("Accept", "application/octet-stream");
  auto resp = co_await client->send(std::move(req));
  if (!resp)
    co_return std::unexpected(fmt::format("the download failed: {}", resp.error().to_string()));
  if (resp->status() != 200)
    co_return std::unexpected(fmt::format("the download answered status {}", resp->status()));
  auto total = resp->content_length();
  if (total && *total > options->max_release_bytes)
    co_return std::unexpected(fmt::format("the release is larger than {} bytes", options->max_release_bytes));
  std::string bytes;
  while (true) {
    auto chunk = co_await resp->next_chunk();
    if (!chunk)
      co_return std::unexpected(fmt::format("the download failed: {}", chunk.error().to_string()));
    if (!*chunk)
      break;
    if (bytes.size() + (*chunk)->size() > options->max_release_bytes)
      co_return std::unexpected(
          fmt::format("the release is larger than {} bytes", options->max_release_bytes));
    bytes += **chunk;
    if (progress)
      progress((*chunk)->size(), total);
  }
  if (auto ok = minisign::verify(key, bytes, release.signature); !ok)
    co_return std::unexpected(fmt::format("the release signature is invalid: {}", ok.error()));
  co_return bytes;
}

// ---------------------------------------------------------------------------------------------------
// The facility

struct Plugin::State {
  std::optional<Updater> updater;
  std::string unusable;  // why the updater could not be made
  struct Entry {
    Release release;
    bool downloading = false;
    std::optional<std::size_t> verified_bytes;
  };
  std::mutex m;  // guards the fields below; never held across I/O
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Entry> entries;
};

Plugin::Plugin(Config config) : state_(std::make_shared<State>()), config_(std::move(config)) {}
Plugin::~Plugin() = default;

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app,
                                                    const framework::Json& settings) {
  // Held by the plugin, never by the tasks: a task that dropped the last reference would shut the
  // runtime down from one of its own threads.
  runtime_ = config_.runtime ? config_.runtime : std::make_shared<runtime::Runtime>(runtime::Options{1, 1});
  Options options = config_.options;
  if (options.current_version.empty())
    options.current_version = app.context().version;
  // A missing or broken configuration disables the updater's commands, not the application.
  auto s = Settings::from_json(settings);
  if (!s) {
    state_->unusable = s.error();
    return {};
  }
  auto u = Updater::make(std::move(*s), std::move(options));
  if (!u) {
    state_->unusable = u.error();
    return {};
  }
  state_->updater = std::move(*u);
  return {};
}

namespace {
json::value release_json(std::uint64_t rid, const Release& r) {
  json::object o;
  o["rid"] = rid;
  o["currentVersion"] = r.current_version;
  o["version"] = r.version;
  o["date"] = r.date ? json::value(*r.date) : json::value(nullptr);
  o["body"] = r.notes ? json::value(*r.notes) : json::value(nullptr);
  o["rawJson"] = r.raw;
  return o;
}

std::optional<std::uint64_t> rid_arg(const framework::Invoke& invoke) {
  const auto* obj = invoke.args().if_object();
  const auto* v = obj ? obj->if_contains("rid") : nullptr;
  if (v && v->is_uint64())
    return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0)
    return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}
}  // namespace

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  auto st = state_;
  auto resolver = invoke.resolver();
  if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install")
    return false;
  if (cmd == "download_and_install") {
    resolver.reject(fmt::format("plugin:updater|{} is not supported on this platform", cmd));
    return true;
  }
  if (!st->updater) {
    resolver.reject(st->unusable);
    return true;
  }
  if (cmd == "check") {
    runtime::spawn(*runtime_, [st, resolver]() -> runtime::Task<void> {
      auto r = co_await st->updater->check();
      if (!r) {
        resolver.reject(r.error());
        co_return;
      }
      if (!*r) {
        resolver.resolve(nullptr);
        co_return;
      }
      std::uint64_t rid = 0;
      {
        std::lock_guard lock(st->m);
        rid = st->next_rid++;
        st->entries[rid] = State::Entry{**r};
      }
      resolver.resolve(release_json(rid, **r));
    });
    return true;
  }
  auto rid = rid_arg(invoke);
  if (!rid) {
    resolver.reject(fmt::format("invalid args `rid` for command `{}`: expected a resource id", cmd));
    return true;
  }
  std::optional<Release> release;
  {
    std::lock_guard lock(st->m);
    auto it = st->entries.find(*rid);
    if (it == st->entries.end()) {
      resolver.reject(fmt::format("resource id {} is invalid", *rid));
      return true;
    }
    if (cmd == "install") {
      if (!it->second.verified_bytes)
        resolver.reject(std::string("the update has not been downloaded and verified yet"));
      else
        resolver.reject(std::string(kInstallUnsupported));
      return true;
    }
    if (it->second.downloading) {
      resolver.reject(std::string("the update is already being downloaded"));
      return true;
    }
    it->second.downloading = true;
    release = it->second.release;
  }
  framework::Channel channel;
  if (const auto* obj = invoke.args().if_object(); obj && obj->contains("onEvent")) {
    auto ch = invoke.channel("onEvent");
    if (!ch) {
      std::lock_guard lock(st->m);
      st->entries[*rid].downloading = false;
      resolver.reject(ch.error());
      return true;
    }
    channel = *ch;
  }
  std::uint64_t id = *rid;
  runtime::spawn(
      *runtime_, [st, resolver, channel, id, release = std::move(*release)]() -> runtime::Task<void> {
        bool started = false;
        Progress progress = [&started, channel](std::size_t chunk, std::optional<std::uint64_t> total) {
          if (!channel)
            return;
          if (!started) {
            started = true;
            json::object data;
            data["contentLength"] = total ? json::value(*total) : json::value(nullptr);
            channel.send_json(message_text(json::object{{"event", "Started"}, {"data", std::move(data)}}));
          }
          channel.send_json(message_text(
              json::object{{"event", "Progress"}, {"data", json::object{{"chunkLength", chunk}}}}));
        };
        auto bytes = co_await st->updater->download(release, progress);
        {
          std::lock_guard lock(st->m);
          auto& e = st->entries[id];
          e.downloading = false;
          if (bytes)
            e.verified_bytes = bytes->size();
        }
        if (!bytes) {
          resolver.reject(bytes.error());
          co_return;
        }
        if (channel)
          channel.send_json(message_text(json::object{{"event", "Finished"}}));
        resolver.resolve(nullptr);
      });
  return true;
}

}  // namespace plugins_net::updater
