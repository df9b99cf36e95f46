#pragma once
// The application the pet tests drive: the companion's commands behind the IPC layer, a window
// "main" on the application's page, virtual time as the process default (leases, throttles and
// watches all read it), and a backend that can refuse window requests and answers the folder picker
// as told.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/companion_commands.hpp"
#include "companion/pet_lease.hpp"
#include "companion/pet_log.hpp"
#include "companion/pet_window.hpp"
#include "framework/backend.hpp"
#include "framework/main_thread.hpp"
#include "runtime/time_source.hpp"
#include "support/ipc_app.hpp"

namespace pettest {

namespace json = boost::json;
using namespace std::chrono_literals;

class PetBackend : public framework::Backend {
 public:
  void refuse(framework::WindowRequest request, std::string label) {
    std::lock_guard lock(mutex_);
    refused_.insert({request, std::move(label)});
  }
  void allow_all() {
    std::lock_guard lock(mutex_);
    refused_.clear();
  }
  std::expected<void, std::string> window_request(framework::WindowRequest request,
                                                  std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (refused_.contains({request, std::string(label)}))
      return std::unexpected("refused by the platform");
    return {};
  }
  // The picker's answer: a value, or nothing (the picker goes away without reporting).
  std::optional<framework::Json> dialog_answer = nullptr;
  std::function<void()> before_answer;
  std::vector<framework::DialogRequest> dialogs;
  void show_dialog(const framework::DialogRequest& request, framework::DialogAnswer answer) override {
    {
      std::lock_guard lock(mutex_);
      dialogs.push_back(request);
    }
    if (before_answer)
      before_answer();
    if (dialog_answer)
      answer(*dialog_answer);
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<framework::WindowRequest, std::string>> refused_;
};

inline ipc::CommandTable companion_table() {
  ipc::CommandTable table;
  companion_window::install_companion_commands(table);
  return table;
}

struct PetRig {
  std::shared_ptr<runtime::VirtualTime> time = std::make_shared<runtime::VirtualTime>();
  runtime::ScopedDefaultTime scoped{time};
  std::shared_ptr<PetBackend> backend = std::make_shared<PetBackend>();
  ipctest::TestApp app{companion_table(), testrig::Options{.backend = backend}};
  framework::AppHandle& h = app.handle;

  template <class F>
  auto on_main(F fn) {
    return *framework::call_on_main_thread(h, std::move(fn));
  }
  framework::Webview webview(std::string_view label) const {
    return framework::Webview(h, std::string(label));
  }

  // A lease as the claim step issues it where pets exist.
  std::string claim() {
    auto lease = on_main([&] { return companion_window::claim_on_main_thread(h, webview("main")); });
    EXPECT_TRUE(lease) << lease.error();
    return lease ? *lease : std::string();
  }
  ipctest::Answer sync(std::string_view lease, std::string_view payload) {
    return app.call("companion_window_sync",
                    json::object{{"lease", lease}, {"payload", json::parse(payload)}});
  }
  ipctest::Answer act(std::string_view lease, std::string_view action) {
    return app.call("companion_window_action",
                    json::object{{"request", {{"lease", lease}, {"action", json::parse(action)}}}},
                    "companion-window");
  }

  std::filesystem::path log_dir() const { return *h.path().app_log_dir(); }
  std::string log_text(std::string_view file = companion_window::pet_log_file) const {
    std::ifstream in(log_dir() / file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The event names of the pet log, in order.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(" event=");
      out.push_back(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
    }
    return out;
  }
  // Lets every throttled kind write again.
  void pass_throttle() { time->advance(companion_window::pet_log_throttle); }

  std::vector<std::string> scripts(std::string_view webview_label) const {
    auto wv = h.get_webview(webview_label);
    return wv ? wv->snapshot()->evaluated : std::vector<std::string>{};
  }
  std::size_t count_in(std::string_view webview_label, std::string_view text) const {
    std::size_t n = 0;
    for (const auto& s : scripts(webview_label))
      n += s.find(text) != std::string::npos;
    return n;
  }
  companion_window::PetState state() {
    auto s = companion_window::states(h).pet.lock();
    return s ? **s : companion_window::PetState{};
  }
};

inline const std::string basic_payload = R"({"selected":"tansy","name":"Tansy","size":80,"tasks":[)"
                                         R"({"id":"t1","title":"Essay","state":"working","label":"Draft"}]})";

}  // namespace pettest
