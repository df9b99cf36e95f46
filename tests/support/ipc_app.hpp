#pragma once
// The application rig with the IPC layer installed, for tests and benchmarks: the dispatcher in the
// framework's handler slot, the typed events mounted by the setup hook, and a window "main".

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/main_thread.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/events.hpp"
#include "runtime/runtime.hpp"
#include "shell/events.hpp"
#include "support/app_rig.hpp"

namespace ipctest {

struct Answer {
  bool ok = false;
  boost::json::value value;
  friend bool operator==(const Answer&, const Answer&) = default;
};
inline Answer ok(boost::json::value v) {
  return {true, std::move(v)};
}
inline Answer err(std::string_view text) {
  return {false, boost::json::value(text)};
}
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << boost::json::serialize(a.value);
}

// A resolver whose answer a test can wait for.
struct Pending {
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> future = promise->get_future().share();
  framework::InvokeResolver resolver{[p = promise](bool ok, framework::Json v) {
    p->set_value(Answer{ok, std::move(v)});
  }};
  bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Answer get(std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    // Waits as a caller of the main thread does (see call_on_main_thread).
    framework::detail::look_for_answer(future);
    if (future.wait_for(wait) != std::future_status::ready)
      return err("<no answer>");
    return future.get();
  }
};

// The IPC layer on the rig: `table` behind a dispatcher on `rt` in the builder's handler slot, and
// `events` mounted by the first setup hook. Answers the dispatcher.
inline std::shared_ptr<const ipc::Dispatcher> with_ipc(
    testrig::Options& options, framework::AppBuilder& builder, std::shared_ptr<const ipc::CommandTable> table,
    runtime::Runtime& rt, const ipc::EventList& events = shell::application_events()) {
  auto dispatcher = std::make_shared<const ipc::Dispatcher>(std::move(table), rt);
  builder.invoke_handler(ipc::forwarding_handler(dispatcher));
  options.setup.insert(options.setup.begin(),
                       [&events](framework::AppHandle& app) -> std::expected<void, std::string> {
                         ipc::mount_events(app, events);
                         return {};
                       });
  return dispatcher;
}

// A call from the page in `webview` of `app` through the framework's IPC entry.
inline Pending invoke(const framework::AppHandle& app, std::string_view cmd, boost::json::value args,
                      std::string_view webview) {
  Pending p;
  auto wv = app.get_webview(webview);
  auto snap = wv ? wv->snapshot() : base::fail("no webview");
  app.invoke(framework::InvokeMessage{std::string(cmd), std::move(args), snap ? snap->window_label : "",
                                      std::string(webview), snap ? snap->url : ""},
             p.resolver);
  return p;
}

class TestApp {
 public:
  // Builds and runs the application; `builder` may carry more settings (the driver's environment).
  explicit TestApp(ipc::CommandTable table, framework::AppBuilder builder = {})
      : TestApp(std::move(table), testrig::Options{.env_mode = testrig::Env::builder}, std::move(builder)) {}
  TestApp(ipc::CommandTable table, testrig::Options options, framework::AppBuilder builder = {}) {
    dispatcher_ = with_ipc(options, builder, std::make_shared<const ipc::CommandTable>(std::move(table)), rt);
    options.run_loop = true;
    app.emplace(std::move(options), std::move(builder));
    handle = app->handle;
    (void)handle.create_window("main", framework::WebviewUrl::app("/index.html"));
  }

  // A call from the page in `webview` through the framework's IPC entry.
  Pending invoke(std::string_view cmd, boost::json::value args = boost::json::object{},
                 std::string_view webview = "main") {
    return ipctest::invoke(handle, cmd, std::move(args), webview);
  }
  Answer call(std::string_view cmd, boost::json::value args = boost::json::object{},
              std::string_view webview = "main") {
    return invoke(cmd, std::move(args), webview).get();
  }
  const ipc::Dispatcher& dispatcher() const { return *dispatcher_; }

  runtime::Runtime rt{runtime::Options{.workers = 2, .blocking_threads = 1}};
  std::optional<testrig::App> app;
  framework::AppHandle handle;

 private:
  std::shared_ptr<const ipc::Dispatcher> dispatcher_;
};

}  // namespace ipctest
