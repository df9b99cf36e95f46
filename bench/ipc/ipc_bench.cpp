// Round trips of a small command: in-process (access check, binding, body, answer encoding), through
// the framework's IPC entry (queued to the main thread), on the task route, and from a page through
// the headless driver. Each reports calls per second; the median of five repetitions is the cost per
// call.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "config/framework_glue.hpp"
#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "framework/main_thread.hpp"
#include "shell/command_registry.hpp"
#include "support/ipc_app.hpp"

namespace {

namespace json = boost::json;
using ipc::Cmd;

ipc::CommandTable bench_bodies() {
  ipc::CommandTable t;
  t.set_body<Cmd::task_shutdown_cancel>(
      [](ipc::AppHandle, ipc::Webview, std::string id) -> ipc::Fallible<bool> { return id == "quit-1"; });
  t.set_body<Cmd::lyceo_invites>(
      [](ipc::AppHandle, ipc::Webview) -> runtime::Task<ipc::Fallible<lyceo::session::LyceoInviteGraph>> {
        co_return lyceo::session::LyceoInviteGraph{};
      });
  return t;
}

std::shared_ptr<const config::AccessTable> access_table() {
  static std::optional<config::Context> slot;
  if (!slot)
    context::generate(slot, config::AssetTable(config::embedded_assets()));
  return slot->authority.access;
}

framework::AppBuilder with_access_check() {
  framework::AppBuilder b;
  b.access_check(config::make_access_check(access_table(), config::default_origin_policy(std::nullopt)));
  return b;
}

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
}

// A page's call through the framework's IPC entry, as a page's transport makes it: the calling
// webview's window and URL known, the answer taken as text, and the caller looking for it as a caller
// of the main thread does before it sleeps.
struct PageCaller {
  explicit PageCaller(framework::AppHandle app, std::string webview = "main") : app(std::move(app)) {
    auto wv = this->app.get_webview(webview);
    auto snap = wv ? wv->snapshot() : base::fail("no webview");
    if (snap) {
      window = snap->window_label;
      url = snap->url;
    }
    label = std::move(webview);
  }
  // True when the call was answered with a value.
  bool call(std::string_view cmd, const json::value& args) {
    using Answer = framework::detail::MainThreadAnswer<bool>;
    auto answer = std::make_shared<Answer>();
    framework::InvokeResolver resolver(
        [answer](bool ok, framework::Json) {
          answer->value = ok;
          answer->finish(Answer::done);
        },
        [answer](std::string json) {
          answer->value = !json.empty();
          answer->finish(Answer::done);
        });
    app.invoke(framework::InvokeMessage{std::string(cmd), args, window, label, url}, std::move(resolver));
    return answer->wait() == Answer::done && answer->value;
  }
  framework::AppHandle app;
  std::string window, label, url;
};

// Everything on the calling thread: the check, the dispatcher, the binding, the body and the answer.
void BM_InProcessRoundTrip(benchmark::State& state) {
  ipctest::TestApp app(bench_bodies());
  auto check = config::make_access_check(access_table(), config::default_origin_policy(std::nullopt));
  const framework::InvokeMessage message{"task_shutdown_cancel", json::object{{"id", "quit-1"}}, "main",
                                         "main", "http://app.localhost/index.html"};
  bool answered = false;
  for (auto _ : state) {
    auto grants = check(message);
    if (!grants) {
      state.SkipWithError("the access check refused the call");
      break;
    }
    framework::InvokeResolver resolver([&](bool ok, framework::Json) { answered = ok; });
    app.dispatcher().dispatch(ipc::Call{app.handle, message.command, ipc::Body(message.args),
                                        message.window_label, message.webview_label, message.url,
                                        std::move(*grants), resolver});
    benchmark::DoNotOptimize(answered);
  }
  finish(state);
}
BENCHMARK(BM_InProcessRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

// Through the framework's IPC entry: queued to the main thread and answered there.
void BM_IpcEntryWrapperRoute(benchmark::State& state) {
  ipctest::TestApp app(bench_bodies(), with_access_check());
  PageCaller page(app.handle);
  const json::value args = json::object{{"id", "quit-1"}};
  if (!page.call("task_shutdown_cancel", args))
    state.SkipWithError("the call was refused");
  for (auto _ : state)
    benchmark::DoNotOptimize(page.call("task_shutdown_cancel", args));
  finish(state);
}
BENCHMARK(BM_IpcEntryWrapperRoute)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// The task route: the main thread spawns, a runtime worker binds, runs the body and answers.
void BM_IpcEntryTaskRoute(benchmark::State& state) {
  ipctest::TestApp app(bench_bodies(), with_access_check());
  PageCaller page(app.handle);
  const json::value args = json::object{};
  if (!page.call("lyceo_invites", args))
    state.SkipWithError("the call was refused");
  for (auto _ : state)
    benchmark::DoNotOptimize(page.call("lyceo_invites", args));
  finish(state);
}
BENCHMARK(BM_IpcEntryTaskRoute)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// A page's call through the headless driver's socket.
void BM_DriverRoundTrip(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "ipc-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string socket = (dir / "driver.sock").string();
  {
    auto b = with_access_check();
    b.env(fwtest::env_of({{"HOME", dir.string()}, {std::string(framework::kDriverSocketVariable), socket}}));
    ipctest::TestApp app(bench_bodies(), std::move(b));
    auto client = framework::DriverClient::connect(socket);
    if (!client) {
      state.SkipWithError(client.error().c_str());
    } else {
      for (auto _ : state) {
        auto r = client->request(json::object{{"op", "invoke"},
                                              {"webview", "main"},
                                              {"cmd", "task_shutdown_cancel"},
                                              {"args", {{"id", "quit-1"}}}});
        benchmark::DoNotOptimize(r);
      }
    }
  }
  fs::remove_all(dir);
  finish(state);
}
BENCHMARK(BM_DriverRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
