#pragma once
// The updater: asks the configured endpoint whether a newer release exists, downloads it and checks
// its signature under the configured public key. Only a release newer than the running version is
// offered or downloaded, and only bytes whose signature verified are kept. Installing a release has
// no equivalent on this platform: the install step stops after the verified download and says so.
//
// Endpoint placeholders: {{target}}, {{arch}} and {{current_version}}, each also accepted in its
// percent-encoded form (%7B%7Btarget%7D%7D).
//
// Manifest (the endpoint's JSON reply; 204 means "no update"): either one release
//   {"version": "3.4.0", "url": "https://...", "signature": "...", "notes": "...", "pub_date": "..."}
// or one per platform under "platforms", keyed "<target>-<arch>":
//   {"version": ..., "notes": ..., "pub_date": ..., "platforms": {"windows-x86_64": {"url", "signature"}}}
// "signature" is the minisign signature file, as its text or as the base64 of its text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "framework/app.hpp"
#include "net/http_client.hpp"
#include "plugins_net/minisign.hpp"
#include "runtime/runtime.hpp"

namespace plugins_net::updater {

inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxReleaseBytes = 1024ull * 1024 * 1024;
inline constexpr std::size_t kMaxDownloadRedirects = 5;

inline constexpr std::string_view kInstallUnsupported =
    "installing updates is not supported on this platform; the release was downloaded and its signature "
    "verified, but it was not installed";

// Semantic versions ("3.3.4", "v3.4.0-beta.1+build"), ordered by the semantic-versioning rules
// (build metadata ignored).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::string text;  // as parsed, without a leading "v"
  static std::optional<Version> parse(std::string_view text);
  friend int compare(const Version& a, const Version& b);
  friend bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
};

// The plugin settings entry: {"endpoints": [...], "pubkey": "<base64 key file>"}.
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  static std::expected<Settings, std::string> from_json(const boost::json::value& settings);
};

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

struct Release {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the signature file text
  boost::json::value raw;
};

// Reads a manifest; nullopt when it offers nothing newer than `current` (a downgrade or the same
// version is never offered).
std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view body,
                                                                  const Version& current,
                                                                  std::string_view platform_key);

struct Options {
  std::string target = "windows";
  std::string arch = "x86_64";
  // The running version; the application's own when empty.
  std::string current_version;
  // Transport (trust store, proxy, name overrides). Redirect settings are the updater's own.
  net::ClientOptions client;
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::size_t max_release_bytes = kMaxReleaseBytes;
  // Plain http endpoints and downloads are refused unless this is set.
  bool allow_insecure_transport = false;
};

// Download progress: the length of the piece that arrived and the declared total, if any.
using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  static std::expected<Updater, std::string> make(Settings settings, Options options);

  // Tries the endpoints in order; the first that answers decides.
  runtime::Task<std::expected<std::optional<Release>, std::string>> check() const;
  // Downloads the release and answers its bytes once their signature verified under the key.
  runtime::Task<std::expected<std::string, std::string>> download(Release release, Progress progress) const;

  const Options& options() const noexcept { return *options_; }

 private:
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<const Options> options_;
  minisign::PublicKey key_{};
  std::shared_ptr<const net::Client> client_;
};

// The facility "updater": check, download, install (download_and_install is not offered).
class Plugin : public framework::Plugin {
 public:
  struct Config {
    Options options;
    // Runs the checks and downloads; one of the plugin's own when null.
    std::shared_ptr<runtime::Runtime> runtime;
  };
  explicit Plugin(Config config = {});
  ~Plugin() override;
  std::string_view name() const override { return "updater"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Config config_;
  std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace plugins_net::updater
