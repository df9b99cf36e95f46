#pragma once
// Panels in a real page engine: an application whose backend gives each child webview a tab of the
// shared headless Chromium, the panel state, fixture pages on a loopback server, and the titles and
// events the panel saw. Each rig opens fresh tabs and closes them when it goes.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "browser_panel/evaluation.hpp"
#include "browser_panel/page_scripts.hpp"
#include "browser_panel/panel_commands.hpp"
#include "browser_panel/panel_state.hpp"
#include "framework/main_thread.hpp"
#include "net/server.hpp"
#include "runtime/runtime.hpp"
#include "startup/app_runtime.hpp"
#include "support/app_rig.hpp"
#include "support/chromium.hpp"
#include "support/ci.hpp"

namespace bptest {

namespace json = boost::json;

// The browser, or the reason the test cannot run: a skip where no engine can start, a failure under
// CI, where the engine must run.
#define BPTEST_REQUIRE_BROWSER(browser)                                           \
  auto browser##_or = cdptest::Chromium::shared();                                \
  if (!browser##_or)                                                              \
    LYCEO_SKIP_OR_FAIL_UNDER_CI(cdptest::unavailable_text(browser##_or.error())); \
  std::shared_ptr<cdptest::Chromium> browser = *browser##_or

class Rig {
 public:
  explicit Rig(std::shared_ptr<cdptest::Chromium> browser)
      : rt_(runtime::Options{.workers = 2, .blocking_threads = 2}),
        backend_(std::make_shared<cdptest::CdpBackend>(std::move(browser))) {
    testrig::Options options;
    options.backend = backend_;
    options.run_loop = true;
    app_ = std::make_unique<testrig::App>(std::move(options));
    handle = app_->handle;
    handle.manage(startup::AppRuntime{&rt_});
    handle.manage_with<browser_panel::BrowserPanelState>();
    state = handle.try_state<browser_panel::BrowserPanelState>();
    // Shorter than the program's own, yet long enough for a large page's snapshot on a loaded
    // two-core machine.
    state->eval_timing.deadline = std::chrono::seconds(15);
    backend_->set_title_sink([this](const std::string&, const std::string& title) {
      std::lock_guard lock(mutex_);
      titles_.push_back(title);
    });
    for (auto name : {browser_panel::title_event, browser_panel::error_event, browser_panel::message_event})
      handle.listen(std::string(name), [this, name](const framework::Event& e) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), e.payload});
      });
    auto server = net::Server::start(rt_.executor(), {}, [this](net::Exchange& ex) -> runtime::Task<void> {
      std::string target = ex.head().target;
      const std::string* body = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (auto it = pages_.find(target); it != pages_.end())
          body = &it->second;
      }
      const net::Headers html{{"content-type", "text/html; charset=utf-8"}};
      const net::Headers plain{{"content-type", "text/plain"}};
      if (body)
        co_await ex.respond(200, html, *body);
      else
        co_await ex.respond(404, plain, std::string_view("missing"));
    });
    if (!server)
      throw std::runtime_error(server.error());
    server_ = std::move(*server);
    auto main = framework::call_on_main_thread(
        handle, [h = handle] { return h.create_window("main", framework::WebviewUrl::app("/index.html")); });
    if (!main || !*main)
      throw std::runtime_error("no main window");
  }

  ~Rig() {
    backend_->set_title_sink({});
    backend_->close_tabs();
    server_.stop();
    app_.reset();
  }

  // Serves `html` at `path` (pages stay until the rig goes).
  std::string serve(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  // Opens the panel `id` on `url` the way browser_panel_open does and waits for the page.
  std::string open(const std::string& id, const std::string& url) {
    auto opened =
        runtime::block_on(rt_, browser_panel::open(handle, state, id, url, {0, 0, 1000, 750}, std::nullopt));
    EXPECT_TRUE(opened && *opened) << (opened && !*opened ? opened->error() : "");
    const std::string label = browser_panel::panel_label(id);
    EXPECT_TRUE(backend_->wait_loaded(label));
    return label;
  }

  // browser_panel_eval_result, waited for here.
  std::expected<std::string, std::string> eval(const std::string& id, const std::string& expression,
                                               std::optional<std::uint64_t> epoch = std::nullopt,
                                               std::optional<std::string> operation = std::nullopt) {
    auto done =
        runtime::block_on(rt_, browser_panel::eval_result(handle, state, id, expression, epoch, operation));
    if (!done)
      return std::unexpected(std::string("the evaluation task failed"));
    return *done;
  }
  // The page's value of `script`, straight from the engine (not through the title transport).
  json::value page(const std::string& label, const std::string& script) {
    auto promise = std::make_shared<std::promise<framework::ScriptResult>>();
    auto future = promise->get_future();
    backend_->evaluate(label, script, framework::ScriptGesture::own_page,
                       [promise](framework::ScriptResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return json::value("<no answer>");
    auto result = future.get();
    if (!result)
      return json::value("<error> " + result.error());
    return json::parse(*result);
  }
  std::vector<std::string> titles() {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  void clear_titles() {
    std::lock_guard lock(mutex_);
    titles_.clear();
  }
  std::vector<std::pair<std::string, json::value>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  cdptest::CdpBackend& backend() { return *backend_; }
  runtime::Runtime& rt() { return rt_; }

  framework::AppHandle handle;
  std::shared_ptr<browser_panel::BrowserPanelState> state;

 private:
  runtime::Runtime rt_;
  std::shared_ptr<cdptest::CdpBackend> backend_;
  std::unique_ptr<testrig::App> app_;
  net::Server server_;
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> titles_;
  std::vector<std::pair<std::string, json::value>> events_;
};

}  // namespace bptest
