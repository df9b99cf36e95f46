#pragma once
// A running headless application with the main window on the application's own page, the paths of
// the two shortcut files, the notices the main window received, and a runtime for the asynchronous
// command bodies. The shortcut states are process-wide: each rig starts them afresh.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/app.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"
#include "voice/appshots_shortcut_state.hpp"
#include "voice/voice_shortcut_state.hpp"

namespace voicetest {

namespace fs = std::filesystem;

inline testrig::Options running() {
  testrig::Options o;
  o.run_loop = true;
  return o;
}

struct Rig {
  Rig() {
    voice_shortcut::testing::reset();
    appshots_shortcut::testing::reset();
    main_window();
  }
  ~Rig() {
    voice_shortcut::testing::reset();
    appshots_shortcut::testing::reset();
  }

  void main_window(std::string path = "index.html") {
    auto made = app.handle.create_window("main", framework::WebviewUrl::app(std::move(path)));
    EXPECT_TRUE(made) << made.error();
  }

  fs::path config_dir() const { return app.dir() / "config" / "app.local"; }
  fs::path voice_file() const { return config_dir() / "voice-shortcut.json"; }
  fs::path appshots_file() const { return config_dir() / "appshots-shortcut.json"; }

  void write(const fs::path& file, std::string_view text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the configuration folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config_dir(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The scripts evaluated in the main window so far that dispatch `event`.
  std::vector<std::string> notices(std::string_view event) const {
    std::vector<std::string> out;
    auto snap = framework::Webview(app.handle, "main").snapshot();
    if (!snap)
      return out;
    for (const auto& s : snap->evaluated)
      if (s.find(std::string("\"") + std::string(event) + "\"") != std::string::npos)
        out.push_back(s);
    return out;
  }

  static std::string notice(std::string_view event, std::uint32_t generation) {
    return "window.dispatchEvent(new CustomEvent(\"" + std::string(event) +
           "\",{detail:{\"generation\":" + std::to_string(generation) + "}}));";
  }

  framework::Webview main() const { return framework::Webview(app.handle, "main"); }

  testrig::App app{running()};
  runtime::Runtime rt;
};

}  // namespace voicetest
