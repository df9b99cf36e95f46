#pragma once
// Window-state persistence: remembers each window's size, position and maximised / full-screen state
// in ".window-state.json" in the configuration folder, restores it when a window with that label is
// created and saves it when a window closes and when the application exits.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "framework/app.hpp"

namespace plugins::window_state {

// The persisted parts, as flags.
enum StateFlags : std::uint32_t {
  kSize = 1,
  kPosition = 2,
  kMaximized = 4,
  kVisible = 8,
  kDecorations = 16,
  kFullscreen = 32,
  kAll = 63,
};

inline constexpr std::string_view kDefaultFilename = ".window-state.json";

struct Options {
  std::uint32_t flags = kAll;
  std::set<std::string> denylist;                        // never saved nor restored
  std::function<bool(const std::string& label)> filter;  // false: not tracked
  std::string filename = std::string(kDefaultFilename);
};

struct WindowState {
  double width = 0, height = 0, x = 0, y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

class Tracker {
 public:
  Tracker(std::filesystem::path file, Options options);
  const std::filesystem::path& file() const { return file_; }
  const Options& options() const { return options_; }
  bool tracked(const std::string& label) const;

  // Records the window's current state (only the flagged parts change).
  void remember(const framework::Window& window, std::uint32_t flags);
  void restore(const framework::Window& window, std::uint32_t flags) const;
  std::optional<WindowState> state_of(const std::string& label) const;
  // Records every tracked window and writes the file.
  std::expected<void, std::string> save_all(const framework::AppHandle& app, std::uint32_t flags);

 private:
  std::filesystem::path file_;
  Options options_;
  mutable std::mutex mutex_;  // the cache; a leaf lock
  std::map<std::string, WindowState> cache_;
};

// What the application calls (at quit, say): saves every tracked window with `flags`.
std::expected<void, std::string> save_window_state(const framework::AppHandle& app, std::uint32_t flags);

class Plugin : public framework::Plugin {
 public:
  explicit Plugin(Options options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return "window-state"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  void on_window_ready(framework::Window& window) override;
  void on_window_event(framework::Window& window, framework::WindowEvent& event) override;
  void on_event(framework::AppHandle& app, framework::RunEvent& event) override;
  bool on_invoke(framework::Invoke& invoke) override;

 private:
  Options options_;
};

}  // namespace plugins::window_state
