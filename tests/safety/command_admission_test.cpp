// Which page may call which command: every declared command from every kind of caller the program
// has, through the framework's IPC entry with the program's own access check in front of the command
// dispatcher. The expected admission is worked out from the capability and permission tables
// themselves (label patterns matched with the C library's fnmatch, not with our glob), so the test
// follows a changed grant and catches a check that strays from its tables; a few hand-written rows pin
// the refusals that matter most, so that a wrong table cannot pass on its own. Admitted calls reach a
// dispatcher without command bodies and answer "This command is not available yet": no body runs.
// The same pinned refusals are asked of the program as it assembles itself.

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/access_check.hpp"
#include "config/capabilities.hpp"
#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "config/framework_glue.hpp"
#include "config/permissions.hpp"
#include "ipc/binding.hpp"
#include "ipc/command_list.hpp"
#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell/lib.hpp"
#include "support/app_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kOwnPage = "http://app.localhost/index.html";
constexpr std::string_view kToolPage = "http://mcp-app.localhost/tool/index.html";
constexpr std::string_view kRemotePage = "https://evil.example/page.html";

// One kind of caller: the window and webview a call comes from, the page it shows and the frame that
// calls. `local` is the program's rule for who is one of its own pages: only top-level pages and
// frames of the application's own origin, never the browser panel's webviews.
struct CallerKind {
  std::string name;
  std::string window;
  std::string webview;
  std::string url;
  std::string frame_origin;  // empty: the top-level page calls
  bool local;
};

std::vector<CallerKind> caller_kinds() {
  std::vector<CallerKind> out;
  // Every window label the program opens, each showing its own page.
  for (std::string_view label : {"main", "main-2", "main-chat-ses_abcdefghijklmnopqrstuvwxyz", "chat-1",
                                 "workflow-1", "loading", "lyceo-sign-in", "voice-orb", "companion-window"})
    out.push_back(
        {std::string(label), std::string(label), std::string(label), std::string(kOwnPage), "", true});
  out.push_back({"a child webview of main", "main", "side-view", std::string(kOwnPage), "", true});
  out.push_back(
      {"a browser panel in main", "main", "bv-browser-panel-tab-1", std::string(kOwnPage), "", false});
  out.push_back(
      {"an mcp-app frame in main", "main", "main", std::string(kOwnPage), "http://mcp-app.localhost", false});
  out.push_back({"an mcp-app page", "main-3", "main-3", std::string(kToolPage), "", false});
  out.push_back({"a remote page", "main-4", "main-4", std::string(kRemotePage), "", false});
  out.push_back({"a remote frame in the sign-in window", "lyceo-sign-in", "lyceo-sign-in",
                 std::string(kOwnPage), "https://evil.example", false});
  return out;
}

bool label_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const std::string& p : patterns)
    if (::fnmatch(p.c_str(), label.c_str(), 0) == 0)
      return true;
  return false;
}

bool names(const config::Capability& cap, const std::string& permission) {
  for (const auto& p : cap.permissions)
    if (p.reference == permission)
      return true;
  return false;
}

// What the tables say for `command` from `caller`: a local caller whose window or webview a capability
// names, and which no capability that names it denies.
bool granted_by_the_tables(std::string_view command, const CallerKind& caller) {
  if (!caller.local)
    return false;
  static const std::vector<config::Capability> caps = config::application_capabilities({"web.example.test"});
  bool allowed = false;
  for (const config::Capability& cap : caps) {
    if (!cap.local)
      continue;
    const bool applies =
        label_matches(cap.windows, caller.window) || label_matches(cap.webviews, caller.webview);
    if (!applies)
      continue;
    if (names(cap, config::deny_permission_id(command)))
      return false;
    if (names(cap, config::allow_permission_id(command)))
      allowed = true;
  }
  return allowed;
}

struct Answer {
  bool ok = false;
  json::value value;
  friend bool operator==(const Answer&, const Answer&) = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << json::serialize(a.value);
}

Answer call_through(const framework::AppHandle& app, std::string_view command, const CallerKind& caller) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  app.invoke(framework::InvokeMessage{std::string(command), json::object{}, caller.window, caller.webview,
                                      caller.url, std::nullopt, caller.frame_origin},
             framework::InvokeResolver([promise](bool ok, json::value v) {
               promise->set_value({ok, std::move(v)});
             }));
  if (future.wait_for(5s) != std::future_status::ready)
    return {false, "<no answer>"};
  return future.get();
}

// The windows and webviews of the callers, made real so that each call comes from a webview the
// framework knows.
void open_callers(const framework::AppHandle& app) {
  for (const CallerKind& c : caller_kinds()) {
    if (!app.get_window(c.window)) {
      auto url = c.url == kOwnPage ? framework::WebviewUrl::app("/index.html")
                                   : framework::WebviewUrl::external(c.url);
      ASSERT_TRUE(app.create_window(c.window, std::move(url))) << c.window;
    }
    if (c.webview != c.window && !app.get_webview(c.webview)) {
      auto window = app.get_window(c.window);
      ASSERT_TRUE(window);
      ASSERT_TRUE(
          window->add_child_webview(c.webview, framework::WebviewUrl::app("/index.html"), {0, 0}, {100, 100}))
          << c.webview;
    }
  }
}

// The framework on the headless backend with the program's context (its access check) and the
// command dispatcher over a table without bodies.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<config::Context> slot;
    context::generate(slot, config::AssetTable(config::embedded_assets()));
    context_ = std::move(*slot);
    auto dispatcher =
        std::make_shared<const ipc::Dispatcher>(std::make_shared<const ipc::CommandTable>(), rt_);
    framework::AppBuilder builder;
    builder.invoke_handler(ipc::forwarding_handler(dispatcher));
    app_.emplace(testrig::Options{.env_mode = testrig::Env::builder,
                                  .context = config::to_framework_context(context_),
                                  .run_loop = true},
                 std::move(builder));
    open_callers(app_->handle);
  }
  void TearDown() override { app_.reset(); }

  Answer call(std::string_view command, const CallerKind& caller) {
    return call_through(app_->handle, command, caller);
  }

  runtime::Runtime rt_{runtime::Options{.workers = 1, .blocking_threads = 1}};
  config::Context context_;
  std::optional<testrig::App> app_;
};

Answer refused(std::string_view command) {
  return {false, json::value(config::acl_refusal(command))};
}
const Answer kAdmitted{false, json::value(ipc::kNotAvailable)};

TEST_F(Admission, EveryCommandFromEveryCallerAsItsGrantsSay) {
  // The application's table has both permissions of every declared command, and nothing else.
  const config::PermissionTable app_table = config::build_app_permission_table();
  ASSERT_EQ(ipc::kCommandCount, 145u);
  EXPECT_EQ(app_table.permissions.size(), 2 * ipc::kCommandCount);
  std::set<std::string_view> granted_somewhere;
  std::map<std::string, int> admitted_per_caller;
  for (const ipc::CommandInfo& command : ipc::kCommands) {
    EXPECT_TRUE(app_table.permissions.contains(config::allow_permission_id(command.name))) << command.name;
    EXPECT_TRUE(app_table.permissions.contains(config::deny_permission_id(command.name))) << command.name;
    for (const CallerKind& caller : caller_kinds()) {
      const bool expected = granted_by_the_tables(command.name, caller);
      EXPECT_EQ(call(command.name, caller), expected ? kAdmitted : refused(command.name))
          << command.name << " from " << caller.name;
      if (expected) {
        granted_somewhere.insert(command.name);
        ++admitted_per_caller[caller.name];
      }
    }
  }
  // The derivation itself is not empty-handed: the workbench reaches most commands, the sign-in window
  // a handful, pages that are not ours none.
  EXPECT_GT(admitted_per_caller["main"], 100);
  EXPECT_EQ(admitted_per_caller["lyceo-sign-in"], 16);
  EXPECT_EQ(admitted_per_caller["loading"], 1);
  for (std::string_view outsider : {"a browser panel in main", "an mcp-app frame in main", "an mcp-app page",
                                    "a remote page", "a remote frame in the sign-in window"})
    EXPECT_EQ(admitted_per_caller[std::string(outsider)], 0) << outsider;
  EXPECT_GT(granted_somewhere.size(), 130u);
}

// Refusals written out by hand: each would be a hole if the tables (and the derivation above with
// them) were wrong.
TEST_F(Admission, PinnedRefusals) {
  const auto kinds = caller_kinds();
  auto caller = [&](std::string_view name) -> const CallerKind& {
    for (const CallerKind& c : kinds)
      if (c.name == name)
        return c;
    throw std::logic_error("no caller " + std::string(name));
  };
  struct Row {
    std::string_view command;
    std::string_view caller;
    bool admitted;
  };
  const Row rows[] = {
      // Signing in is the sign-in window's alone.
      {"lyceo_sign_in", "lyceo-sign-in", true},
      {"lyceo_sign_in", "main", false},
      {"lyceo_sign_in", "a remote frame in the sign-in window", false},
      {"lyceo_forget_session", "main", false},
      {"get_startup_status", "main", false},
      // The device identifier and the gateway token never reach a page that is not ours.
      {"get_device_id", "main", true},
      {"get_device_id", "an mcp-app frame in main", false},
      {"get_device_id", "a browser panel in main", false},
      {"save_gateway_token_if_current", "a remote page", false},
      // Computer control is the main window's own webview's.
      {"computer_control_update", "main", true},
      {"computer_control_update", "main-2", false},
      {"computer_control_update", "a child webview of main", false},
      {"computer_act", "an mcp-app page", false},
      // Diagnostics, files and programs: workbench only.
      {"collect_diagnostics", "main", true},
      {"collect_diagnostics", "voice-orb", false},
      {"collect_diagnostics", "a remote page", false},
      {"open_path", "companion-window", false},
      {"install_cli", "a browser panel in main", false},
      {"restart_desktop", "loading", false},
      {"frontend_log", "loading", false},
      {"await_initialization", "loading", true},
      // Declared but granted to no window.
      {"save_image", "main", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(call(row.command, caller(row.caller)), row.admitted ? kAdmitted : refused(row.command))
        << row.command << " from " << row.caller;
}

// The program builds its log once per process, so the assembled program runs in a fresh run of this
// test program (exit code 1 when a check failed there).
template <class Body>
void in_fresh_admission_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The refusals above from the program as it assembles itself: its access check sits in front of its
// real command bodies. Only refused calls are made, so no body runs.
TEST(AssembledAdmission, TheProgramRefusesWhatItsTablesExclude) {
  in_fresh_admission_process([] {
    fwtest::TempDir dir;
    fs::create_directories(dir.path / "run");
    ::chmod((dir.path / "run").c_str(), 0700);
    std::map<std::string, std::string> vars{{"HOME", (dir.path / "home").string()},
                                            {"XDG_DATA_HOME", (dir.path / "data").string()},
                                            {"XDG_CONFIG_HOME", (dir.path / "config").string()},
                                            {"XDG_CACHE_HOME", (dir.path / "cache").string()},
                                            {"XDG_STATE_HOME", (dir.path / "state").string()},
                                            {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
                                            {"BREVARO_BACKEND", "headless"}};
    auto rt = std::make_shared<runtime::Runtime>(runtime::Options{.workers = 2, .blocking_threads = 2});
    {
      auto assembled = lib::assemble(
          rt, lib::AssemblyOptions{
                  .backend = {}, .env = fwtest::env_of(std::move(vars)), .reexec_on_restart = false});
      ASSERT_TRUE(assembled) << assembled.error();
      fwtest::Running running(std::move(assembled->app));
      open_callers(running.handle);
      // Every command from every caller that is not one of the program's own pages.
      for (const CallerKind& caller : caller_kinds()) {
        if (caller.local)
          continue;
        for (const ipc::CommandInfo& command : ipc::kCommands)
          EXPECT_EQ(call_through(running.handle, command.name, caller), refused(command.name))
              << command.name << " from " << caller.name;
      }
      // And the pinned refusals from the program's own windows.
      const std::pair<std::string_view, std::string_view> own[] = {{"lyceo_sign_in", "main"},
                                                                   {"get_startup_status", "main"},
                                                                   {"computer_control_update", "main-2"},
                                                                   {"collect_diagnostics", "voice-orb"},
                                                                   {"open_path", "companion-window"},
                                                                   {"restart_desktop", "loading"},
                                                                   {"save_image", "main"}};
      for (const auto& [command, window] : own) {
        const CallerKind caller{
            std::string(window), std::string(window), std::string(window), std::string(kOwnPage), "", true};
        EXPECT_EQ(call_through(running.handle, command, caller), refused(command))
            << command << " from " << window;
      }
    }
    rt->shutdown();
  });
}

}  // namespace
