#pragma once
// The application context: the one value through which the framework is given the application. It
// is built from constants once per process, on a thread of its own, before anything else exists.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_check.hpp"
#include "config/assets.hpp"
#include "config/capabilities.hpp"
#include "config/permissions.hpp"

namespace config {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

enum class TitleBarStyle { visible, transparent, overlay };

// One window entry. Every field not named in the configuration holds the framework's default.
struct WindowEntry {
  std::string label;
  std::string url;                   // a page of the embedded front end
  std::optional<std::string> title;  // none: the framework's default title
  double width = 800;
  double height = 600;
  bool create = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, visible = true, focus = true, focusable = true;
  bool drag_drop = true, link_previews = true, general_autofill = true;
  bool center = false, fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, incognito = false, zoom_hotkeys = false;
  bool browser_extensions = false, javascript_disabled = false, use_https_scheme = false;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
};

struct SecurityConfig {
  std::string csp;  // one line, 13 directives
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_csp_modification = false;  // false: served pages get the asset hashes added
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::string> capabilities;  // enabled capability identifiers, in order
  std::vector<std::pair<std::string, std::string>> headers;
};

struct AppConfig {
  std::vector<WindowEntry> windows;
  SecurityConfig security;
  bool tray_icon = false;
  bool global_script_api = false;
  bool macos_private_api = false;
  std::optional<std::string> gtk_application_id;
};

struct BuildConfig {
  // The development server's URL: present only in debug builds, and only when the run named one.
  std::optional<std::string> dev_url;
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  std::string webview_install_mode = "download-bootstrapper-silent";
  bool allow_downgrades = true;  // the installer's setting; it does not govern the updater
};

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes;
};
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line public key file
};

struct Config {
  Identity identity;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin settings by plugin name, as compact JSON text ("deep-link", "updater").
  std::map<std::string, std::string> plugins;
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release, without "-"
  std::string build;  // build metadata, without "+"
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Strict "MAJOR.MINOR.PATCH[-pre][+build]", no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

// 16 x 16 pixels, 8-bit RGBA, rows top to bottom.
struct Icon {
  uint32_t width = 16, height = 16;
  std::array<uint8_t, 16 * 16 * 4> rgba{};
};
const Icon& default_window_icon();

// What decides which window may call which command.
struct PermissionAuthority {
  PermissionTables tables;
  std::shared_ptr<const AccessTable> access;
};

struct Context {
  Config config;
  PackageInfo package;
  std::optional<Icon> app_icon;  // none
  Icon default_window_icon;
  PermissionAuthority authority;
  std::shared_ptr<const AssetTable> assets;
  bool global_scripts = false;  // none
};

// The settings the context is made from; the defaults are the build's own.
struct ContextSettings {
  std::string web_host;
  std::string gateway_host;  // the maker's model gateway
  std::string updater_pubkey;
  uint16_t sign_in_loopback_port = 15310;
  std::string tex_engine_host, tex_package_proxy_host, latex_service_host, document_conversion_host;
  std::string package_cdn_host;
  bool dev_url_enabled = false;
  // The development server this run was started with (LYCEO_DEV_URL, read only where the build has a
  // development URL at all). Without one no development origin is trusted.
  std::optional<std::string> dev_server;
};
ContextSettings build_settings();

// The exact content security policy.
std::string content_security_policy(const ContextSettings& settings);

// The origin policy of the access check for this configuration (the development origin only when
// the build has one).
OriginPolicy origin_policy(const Config& config);

}  // namespace config

namespace context {

// Fills `slot` with the application context. Panics (base::panic) when a constant does not parse:
// a label pattern, the development URL or the version text.
void generate(std::optional<config::Context>& slot, config::AssetTable assets,
              const config::ContextSettings& settings = config::build_settings());

// Runs `make` on a thread with an 8 MiB stack, named for the generated context, and joins it. When
// the thread cannot be created the process stops with "unable to create thread with 8MiB stack: "
// and the system's error; when `make` panics, one line goes to standard error and the process exits
// with code 101.
config::Context build_on_context_thread(std::function<config::Context()> make);

// Both together: the context of this build, with the embedded asset table.
config::Context build_context(config::AssetTable assets);

// build_context begun now on its thread and joined by take(), so that its caller can go on with work
// of its own meanwhile (the program's start makes its runtime and chooses its backend while the
// context is generated). A failure ends the process as build_context's does, when it is joined: by
// take(), or by the destructor where nothing took it.
class ContextBuild {
 public:
  explicit ContextBuild(config::AssetTable assets);
  ~ContextBuild();
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;

  // The context; once.
  config::Context take();

 private:
  struct Job;
  std::unique_ptr<Job> job_;
};

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextPanicExitCode = 101;

}  // namespace context
