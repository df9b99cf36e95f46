#pragma once
// The opener: hands URLs and paths to the desktop's opener program (or a program the caller names),
// started with an argument vector and an absolute path, never through a shell.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace plugins::opener {

inline constexpr std::string_view kDefaultOpener = "/usr/bin/xdg-open";

// Decides whether a page's open_url call is admitted (the URL scope its grant carries). Answers the
// refusal text otherwise. Without one, pages may open nothing.
using ScopeCheck = std::function<std::expected<void, std::string>(
    const framework::Invoke& call, std::string_view url, std::optional<std::string_view> with)>;

struct Options {
  std::filesystem::path opener = std::string(kDefaultOpener);
  ScopeCheck scope_check;
  // Adds the page script that sends clicked outside links to open_url.
  bool open_links_in_pages = true;
};

// Finds `program` as the system would (a name through PATH); answers an absolute path.
std::expected<std::filesystem::path, std::string> resolve_program(std::string_view program);
// Starts `program` with `args` (argv[0] is the program) without waiting for it to finish.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// Native entry points (the facility must be registered for the configured opener; otherwise the
// default one is used).
std::expected<void, std::string> open_url(const framework::AppHandle& app, std::string_view url,
                                          std::optional<std::string_view> with = std::nullopt);
std::expected<void, std::string> open_path(const framework::AppHandle& app, const std::filesystem::path& path,
                                           std::optional<std::string_view> with = std::nullopt);
// Shows the item in its folder (the folder is opened; no file manager here can select the item).
std::expected<void, std::string> reveal_item_in_dir(const framework::AppHandle& app,
                                                    const std::filesystem::path& path);

// The refusal text for a URL outside the call's scope.
std::string not_allowed(std::string_view url, std::optional<std::string_view> with);

class Plugin : public framework::Plugin {
 public:
  explicit Plugin(Options options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return "opener"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  std::vector<std::string> init_scripts() const override;
  bool on_invoke(framework::Invoke& invoke) override;

 private:
  Options options_;
};

}  // namespace plugins::opener
