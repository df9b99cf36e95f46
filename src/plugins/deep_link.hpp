#pragma once
// Deep links: URLs of the application's own schemes (from the configuration) that arrive in a
// launch's arguments. The first launch's links are the current ones at start; a second launch's
// arguments come through `handle_args`. Links are untrusted text: the handlers must check them.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace plugins::deep_link {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
// A longer argument is not taken as a link.
inline constexpr std::size_t kMaxLinkLength = 8192;

class DeepLinks {
 public:
  DeepLinks(framework::AppHandle app, std::vector<std::string> schemes);
  const std::vector<std::string>& schemes() const { return schemes_; }

  // Picks out the arguments that are links of our schemes; when there are any they become the current
  // links, the listeners hear them and the pages get kNewUrlEvent. Answers the links found.
  std::vector<std::string> handle_args(const std::vector<std::string>& args);
  std::optional<std::vector<std::string>> get_current() const;
  void on_open_url(std::function<void(const std::vector<std::string>&)> handler);
  bool is_link(std::string_view arg) const;

 private:
  framework::AppHandle app_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;  // current links and listeners; handlers run outside it
  std::optional<std::vector<std::string>> current_;
  std::vector<std::function<void(const std::vector<std::string>&)>> listeners_;
};

// The schemes of the facility's settings: {"desktop": {"schemes": [...]}} or {"desktop": [{"schemes":
// [...]}]}.
std::vector<std::string> schemes_from_settings(const framework::Json& settings);

class Plugin : public framework::Plugin {
 public:
  // `launch_args`: this launch's arguments (the process's own by default).
  explicit Plugin(std::optional<std::vector<std::string>> launch_args = std::nullopt)
      : launch_args_(std::move(launch_args)) {}
  std::string_view name() const override { return "deep-link"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;

 private:
  std::optional<std::vector<std::string>> launch_args_;
};

}  // namespace plugins::deep_link
