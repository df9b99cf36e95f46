#include "config/context.hpp"

#include <pthread.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/panic.hpp"
#include "config/build_settings.hpp"
#include "net/url.hpp"

namespace config {

namespace {

constexpr std::string_view kDevUrl = "http://localhost:14520/";
constexpr std::string_view kVersion = "3.3.4";
constexpr std::string_view kUpdatePathAndQuery =
    "/api/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}&channel=stable";

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool valid_identifiers(std::string_view s, bool numeric_rules) {
  if (s.empty())
    return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos)
      end = s.size();
    std::string_view part = s.substr(start, end - start);
    if (part.empty())
      return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    }
    if (numeric_rules && all_digits(part) && part.size() > 1 && part[0] == '0')
      return false;
    start = end + 1;
  }
  return true;
}

// The logo at 16 x 16: a filled disc with a lighter ring, transparent outside. Computed at compile
// time, so the pixels are constant data of the program.
constexpr Icon make_logo() {
  Icon icon;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Twice the distance from the centre (7.5, 7.5), squared, in integers.
      int dx = 2 * x - 15, dy = 2 * y - 15;
      int d2 = dx * dx + dy * dy;
      uint8_t* p = &icon.rgba[static_cast<size_t>((y * 16 + x) * 4)];
      if (d2 <= 12 * 12) {
        p[0] = 0x1f, p[1] = 0x4e, p[2] = 0x8c, p[3] = 0xff;
      } else if (d2 <= 15 * 15) {
        p[0] = 0x6f, p[1] = 0xa8, p[2] = 0xe8, p[3] = 0xff;
      } else {
        p[0] = p[1] = p[2] = p[3] = 0;
      }
    }
  }
  return icon;
}
constexpr Icon kLogo = make_logo();

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true))
      return std::nullopt;
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return std::nullopt;
    std::string_view n = text.substr(0, dot);
    if (!all_digits(n) || (n.size() > 1 && n[0] == '0') || n.size() > 19)
      return std::nullopt;
    uint64_t value = 0;
    for (char c : n)
      value = value * 10 + static_cast<uint64_t>(c - '0');
    *parts[i] = value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

const Icon& default_window_icon() {
  return kLogo;
}

ContextSettings build_settings() {
  ContextSettings s;
  s.web_host = build::kWebHost;
  s.gateway_host = build::kGatewayHost;
  s.updater_pubkey = build::kUpdaterPubkey;
  s.sign_in_loopback_port = static_cast<uint16_t>(build::kSignInLoopbackPort);
  s.tex_engine_host = build::kTexEngineHost;
  s.tex_package_proxy_host = build::kTexPackageProxyHost;
  s.latex_service_host = build::kLatexServiceHost;
  s.document_conversion_host = build::kDocumentConversionHost;
  s.package_cdn_host = build::kPackageCdnHost;
  s.dev_url_enabled = build::kDevUrlEnabled;
  if (s.dev_url_enabled)
    if (const char* named = std::getenv("LYCEO_DEV_URL"); named && *named)
      s.dev_server = named;
  return s;
}

std::string content_security_policy(const ContextSettings& s) {
  auto https = [](const std::string& host) { return "https://" + host; };
  const std::vector<std::vector<std::string>> directives = {
      {"default-src", "'self'"},
      {"connect-src", "'self'", "data:", "ipc:", "http://ipc.localhost", "http://127.0.0.1:*",
       "ws://127.0.0.1:*", https(s.tex_engine_host), https(s.tex_package_proxy_host),
       https(s.latex_service_host), https(s.document_conversion_host)},
      {"font-src", "'self'", "data:"},
      {"img-src", "'self'", "data:", "blob:", "http://127.0.0.1:*", "https:"},
      {"media-src", "'self'", "data:", "blob:", "http://127.0.0.1:*", https(s.web_host)},
      {"style-src", "'self'", "'unsafe-inline'", https(s.package_cdn_host)},
      {"script-src", "'self'", "'wasm-unsafe-eval'", "blob:"},
      {"worker-src", "'self'", "blob:"},
      {"frame-src", "'self'", "mcp-app:", "http://mcp-app.localhost"},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  std::string csp;
  for (const auto& d : directives) {
    if (!csp.empty())
      csp += "; ";
    csp += d[0];
    for (size_t i = 1; i < d.size(); ++i) {
      csp += ' ';
      csp += d[i];
    }
  }
  return csp;
}

OriginPolicy origin_policy(const Config& config) {
  return default_origin_policy(config.build.dev_url);
}

}  // namespace config

namespace context {

using namespace config;

void generate(std::optional<Context>& slot, AssetTable assets, const ContextSettings& settings) {
  Config cfg;
  // 1. Identity.
  cfg.identity = {"Brevaro Lyceo", "ZuvuzerAvivi", std::string(config::kVersion), "ai.kelmora.lyceo"};

  // 2. The window entry, security, build, bundle and plugin settings.
  WindowEntry main;
  main.label = "main";
  main.url = "index.html";
  main.width = 800;
  main.height = 600;
  main.create = false;  // the start-up task opens the windows itself
  cfg.app.windows.push_back(std::move(main));
  cfg.app.security.csp = content_security_policy(settings);
  cfg.app.security.capabilities = {"windows-main", std::string(kSignInCapability), "windows-loading",
                                   "windows-voice-orb", "computer-main"};
  // The development URL exists only in debug builds; release builds neither load nor trust it. Even
  // there it is the run's only when the run was started with its development server named: whoever
  // listens on a loopback port would otherwise be trusted by every debug build.
  if (settings.dev_url_enabled) {
    auto dev = net::Url::parse(config::kDevUrl);
    if (!dev)
      base::panic("the development URL does not parse: " + dev.error().message);
    if (settings.dev_server) {
      auto named = net::Url::parse(*settings.dev_server);
      const bool loopback =
          named && (named->scheme() == "http" || named->scheme() == "https") &&
          (named->host() == "localhost" || named->host() == "127.0.0.1" || named->host() == "[::1]");
      if (loopback)
        cfg.build.dev_url = named->href();
      else
        std::fprintf(stderr, "LYCEO_DEV_URL is not an http address on this machine (like %s); ignored\n",
                     dev->href().c_str());
    }
  }
  cfg.build.frontend_dist = "../dist";
  cfg.bundle.icons = {"icons/lyceo/32x32.png", "icons/lyceo/128x128.png", "icons/lyceo/128x128@2x.png",
                      "icons/lyceo/icon.icns", "icons/lyceo/icon.ico"};
  cfg.bundle.external_bin = {"sidecars/diroziriduz-oza"};
  cfg.deep_link.desktop_schemes = {"vuvuver"};
  cfg.updater.endpoints = {"https://" + settings.web_host + std::string(config::kUpdatePathAndQuery)};
  cfg.updater.pubkey = settings.updater_pubkey;
  {
    boost::json::value deep_link = {{"desktop", {{"schemes", boost::json::array{"vuvuver"}}}}};
    cfg.plugins["deep-link"] = boost::json::serialize(deep_link);
    boost::json::object updater;
    updater["endpoints"] = boost::json::array{boost::json::string(cfg.updater.endpoints.front())};
    updater["pubkey"] = cfg.updater.pubkey;
    cfg.plugins["updater"] = boost::json::serialize(updater);
  }

  // 3. Package information.
  PackageInfo package;
  package.name = "Brevaro Lyceo";
  auto version = parse_semver(cfg.identity.version);
  if (!version)
    base::panic("the version is not a semantic version: " + cfg.identity.version);
  package.version = *version;
  package.authors = "Brevaro";
  package.description = "AI-powered academic paper writing platform";
  package.crate_name = "brevaro-pro";

  // 4-7. Permission tables, resolved grants (patterns compiled here), scopes, the authority.
  PermissionAuthority authority;
  authority.tables = build_permission_tables();
  std::vector<Capability> capabilities =
      application_capabilities({settings.web_host, settings.sign_in_loopback_port});
  auto access = resolve_access_table(authority.tables, std::move(capabilities));
  if (!access)
    base::panic("the capabilities do not resolve: " + access.error());
  authority.access = std::make_shared<const AccessTable>(std::move(*access));

  // 8. Assembled in order, taking the asset table.
  slot.emplace(Context{std::move(cfg), std::move(package), std::nullopt, default_window_icon(),
                       std::move(authority), std::make_shared<const AssetTable>(std::move(assets)), false});
}

namespace {

struct ThreadJob {
  std::function<Context()> make;
  std::optional<Context> result;
  std::string panic_message;
  bool panicked = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  base::set_current_thread_name("generated-context");
  try {
    job->result.emplace(job->make());
  } catch (const std::exception& e) {
    job->panicked = true;
    job->panic_message = e.what();
  } catch (...) {
    job->panicked = true;
    job->panic_message = "unknown failure";
  }
  return nullptr;
}

// The context thread begun on `job`; the process stops where it cannot be created.
pthread_t start_context_thread(ThreadJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::_Exit(kContextPanicExitCode);
  }
  return thread;
}

// Joins the context thread and answers its context; the process stops where it panicked.
Context join_context_thread(pthread_t thread, ThreadJob& job) {
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::fprintf(stderr, "the generated context panicked during creation: %s\n", job.panic_message.c_str());
    std::fflush(stderr);
    std::_Exit(kContextPanicExitCode);
  }
  return std::move(*job.result);
}

}  // namespace

Context build_on_context_thread(std::function<Context()> make) {
  ThreadJob job{std::move(make), std::nullopt, {}, false};
  return join_context_thread(start_context_thread(job), job);
}

namespace {

std::function<Context()> generating(AssetTable assets) {
  return [assets = std::move(assets)]() {
    std::optional<Context> slot;
    generate(slot, assets);
    return std::move(*slot);
  };
}

}  // namespace

Context build_context(AssetTable assets) {
  return build_on_context_thread(generating(std::move(assets)));
}

struct ContextBuild::Job {
  ThreadJob work;
  pthread_t thread{};
  bool joined = false;
};

ContextBuild::ContextBuild(AssetTable assets)
    : job_(std::make_unique<Job>(Job{ThreadJob{generating(std::move(assets)), std::nullopt, {}, false}})) {
  job_->thread = start_context_thread(job_->work);
}

ContextBuild::~ContextBuild() {
  if (job_ && !job_->joined)
    (void)take();
}

Context ContextBuild::take() {
  job_->joined = true;
  return join_context_thread(job_->thread, job_->work);
}

}  // namespace context
