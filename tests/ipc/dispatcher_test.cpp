// The dispatcher's routes, observed from a running application: exact name matching, the calling
// thread of the wrapper and inline routes, detached tasks on the runtime, the four commands answered
// inside the dispatcher, and a call from a page through the headless driver.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "desktop/inline_commands.hpp"
#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "runtime/runtime.hpp"
#include "server/settings.hpp"
#include "shell/command_registry.hpp"
#include "support/ipc_app.hpp"

namespace {

using ipctest::err;
using ipctest::ok;
namespace json = boost::json;
namespace fs = std::filesystem;
using ipc::Cmd;

TEST(CommandList, NamesAreMatchedExactly) {
  EXPECT_EQ(ipc::find_command("wsl_path"), Cmd::wsl_path);
  EXPECT_EQ(ipc::find_command("lyceo_provider_remove"), Cmd::lyceo_provider_remove);
  for (std::string_view name : {"WSL_PATH", "Wsl_path", " wsl_path", "wsl_path ", "wsl_pat", "wsl_path_", "",
                                "ssh", "plugin:opener|open_path", "computer_open_permission_settings_"})
    EXPECT_FALSE(ipc::find_command(name)) << name;
  std::size_t task = 0, wrapper = 0, inline_ = 0;
  for (const auto& c : ipc::kCommands) {
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 33u);
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << c.name;
    (c.route == ipc::Route::task ? task : c.route == ipc::Route::wrapper ? wrapper : inline_)++;
  }
  EXPECT_EQ(ipc::kCommandCount, 145u);
  EXPECT_EQ(task, 102u);
  EXPECT_EQ(wrapper, 39u);
  EXPECT_EQ(inline_, 4u);
}

struct Observed {
  std::atomic<bool> sync_on_main{false};
  std::atomic<bool> task_on_worker{false};
  std::atomic<bool> task_off_main{false};
  std::latch both_running{2};
};

ipc::CommandTable routed_bodies(Observed* o, runtime::Runtime* rt) {
  ipc::CommandTable t;
  t.set_body<Cmd::task_shutdown_cancel>(
      [o](ipc::AppHandle app, ipc::Webview, std::string) -> ipc::Fallible<bool> {
        o->sync_on_main = app.is_main_thread();
        return true;
      });
  t.set_body<Cmd::lyceo_accept_terms>(
      [o, rt](ipc::AppHandle app, ipc::Webview, std::string version) -> runtime::Task<ipc::Fallible<void>> {
        o->task_on_worker = runtime::Runtime::current() == rt && rt->on_worker_thread();
        o->task_off_main = !app.is_main_thread();
        if (version == "overlap") {
          // Both calls must be running at once for either to finish.
          o->both_running.count_down();
          co_await runtime::spawn_blocking(*rt, [o] { o->both_running.wait(); });
        }
        co_return std::unexpected("LYCEO_BUSY");
      });
  return t;
}

TEST(Dispatcher, RoutesWrapperCallsOnTheMainThreadAndTasksOnTheRuntime) {
  Observed o;
  runtime::Runtime rt(runtime::Options{.workers = 2, .blocking_threads = 2});
  auto table = std::make_shared<const ipc::CommandTable>(routed_bodies(&o, &rt));
  auto dispatcher = std::make_shared<const ipc::Dispatcher>(table, rt);
  framework::AppBuilder b;
  b.invoke_handler(ipc::forwarding_handler(dispatcher));
  testrig::App run(testrig::Options{.env_mode = testrig::Env::builder, .run_loop = true}, std::move(b));
  ASSERT_TRUE(run.handle.create_window("main", framework::WebviewUrl::app("/index.html")));
  auto invoke = [&](std::string cmd, json::value args) {
    ipctest::Pending p;
    run.handle.invoke(
        framework::InvokeMessage{cmd, std::move(args), "main", "main", "http://app.localhost/index.html"},
        p.resolver);
    return p;
  };

  EXPECT_EQ(invoke("task_shutdown_cancel", json::object{{"id", "x"}}).get(), ok(true));
  EXPECT_TRUE(o.sync_on_main);

  EXPECT_EQ(invoke("lyceo_accept_terms", json::object{{"version", "1"}}).get(), err("LYCEO_BUSY"));
  EXPECT_TRUE(o.task_on_worker);
  EXPECT_TRUE(o.task_off_main);

  // A missing argument on the task route is answered later, by the task.
  EXPECT_EQ(invoke("lyceo_accept_terms", json::object{}).get(),
            err("invalid args `version` for command `lyceo_accept_terms`: command lyceo_accept_terms missing "
                "required "
                "key version"));

  // Two overlapping calls of one command both run and are each answered once.
  auto first = invoke("lyceo_accept_terms", json::object{{"version", "overlap"}});
  auto second = invoke("lyceo_accept_terms", json::object{{"version", "overlap"}});
  EXPECT_EQ(first.get(), err("LYCEO_BUSY"));
  EXPECT_EQ(second.get(), err("LYCEO_BUSY"));

  // Unknown names go back to the framework, which answers them.
  EXPECT_EQ(invoke("LYCEO_ACCEPT_TERMS", json::object{}).get(), err("Command LYCEO_ACCEPT_TERMS not found"));
  EXPECT_EQ(invoke("install_cli", json::object{}).get(), err("This command is not available yet"));
  run.handle.exit(0);
  EXPECT_EQ(run.wait(), 0);
}

TEST(Dispatcher, UnknownNamesAreLeftUnanswered) {
  runtime::Runtime rt(runtime::Options{.workers = 1, .blocking_threads = 1});
  ipc::Dispatcher d(std::make_shared<const ipc::CommandTable>(), rt);
  ipctest::Pending p;
  EXPECT_FALSE(
      d.dispatch(ipc::Call{{}, "wsl_path ", ipc::Body(json::object{}), "main", "main", "", {}, p.resolver}));
  EXPECT_FALSE(p.ready());
}

// --- the commands answered inside the dispatcher ---------------------------------------------------

class InlineCommands : public ::testing::Test {
 protected:
  InlineCommands() {
    std::string tmpl = (fs::temp_directory_path() / "ipc-inline-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~InlineCommands() override { fs::remove_all(dir); }

  // A stand-in for the WSL launcher: prints its arguments, or fails as told by its first argument's
  // conversion target.
  fs::path fake_wsl(std::string body) {
    fs::path p = dir / "wsl";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  ipctest::TestApp& start(inline_commands::InlineOptions options) {
    ipc::CommandTable t;
    inline_commands::install_inline_commands(t, std::move(options));
    server::install_settings_commands(t);
    app = std::make_unique<ipctest::TestApp>(std::move(t));
    return *app;
  }

  fs::path dir;
  std::unique_ptr<ipctest::TestApp> app;
};

TEST_F(InlineCommands, WslPathPassesThePathAsAnArgumentOnly) {
  auto& a = start({.wsl_program = fake_wsl("printf '%s|' \"$@\"")});
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "/mnt/c/x"}}), ok("-e|wslpath|-u|/mnt/c/x|"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "/mnt/c/x"}, {"mode", "linux"}}),
            ok("-e|wslpath|-u|/mnt/c/x|"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "C:\\x"}, {"mode", "windows"}}),
            ok("-e|wslpath|-w|C:\\x|"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "~/a $(id) `x`"}, {"mode", nullptr}}),
            ok("-e|sh|-lc|exec wslpath \"$0\" \"$HOME$1\"|-u|/a $(id) `x`|"));
  // `path` is bound first; `mode` is not even looked at.
  EXPECT_EQ(a.call("wsl_path", json::object{{"mode", 5}}),
            err("invalid args `path` for command `wsl_path`: command wsl_path missing required key path"));
  EXPECT_EQ(a.call("wsl_path", json::object{{"path", "/x"}, {"mode", "Windows"}}).ok, false);
}

TEST_F(InlineCommands, WslPathFailures) {
  EXPECT_EQ(start({.wsl_program = fake_wsl("echo '  not a path ' >&2; exit 1")})
                .call("wsl_path", json::object{{"path", "/x"}}),
            err("not a path"));
  EXPECT_EQ(start({.wsl_program = fake_wsl("exit 3")}).call("wsl_path", json::object{{"path", "/x"}}),
            err("wslpath failed"));
  EXPECT_EQ(start({.wsl_program = dir / "missing"}).call("wsl_path", json::object{{"path", "/x"}}),
            err("Failed to run wslpath: No such file or directory (os error 2)"));
  EXPECT_EQ(start({.wsl_program = fake_wsl("sleep 5"), .helper_time_limit = std::chrono::milliseconds(100)})
                .call("wsl_path", json::object{{"path", "/x"}}),
            err("wslpath failed"));
}

TEST_F(InlineCommands, CheckAppExistsNeverFails) {
  auto& a = start({});
  EXPECT_EQ(a.call("check_app_exists", json::object{{"appName", "sh"}}), ok(true));
  EXPECT_EQ(a.call("check_app_exists", json::object{{"appName", " \"/bin/sh\" "}}), ok(true));
  for (std::string name : {"", "   ", "\"\"", "\" \"", "no-such-program-here", "/no/such/file", "rel/sh"})
    EXPECT_EQ(a.call("check_app_exists", json::object{{"appName", name}}), ok(false)) << name;
}

TEST_F(InlineCommands, OpenPathUsesTheResolvedProgramOrTheDefaultOpener) {
  std::vector<std::string> opened;
  auto& a = start({.resolve_app_path = [](std::string_view n) -> std::optional<std::string> {
                     if (n == "code")
                       return "/opt/code/bin/code";
                     return std::nullopt;
                   },
                   .open = [&](const framework::AppHandle&, const fs::path& path,
                               std::optional<std::string_view> program) -> std::expected<void, std::string> {
                     opened.push_back(path.string() + " with " + std::string(program.value_or("<default>")));
                     if (path == "/fails")
                       return std::unexpected("no handler");
                     return {};
                   }});
  EXPECT_EQ(a.call("open_path", json::object{{"path", "/a"}}), ok(nullptr));
  EXPECT_EQ(a.call("open_path", json::object{{"path", "/b"}, {"appName", nullptr}}), ok(nullptr));
  EXPECT_EQ(a.call("open_path", json::object{{"path", "/c"}, {"appName", "code"}}), ok(nullptr));
  EXPECT_EQ(a.call("open_path", json::object{{"path", "/d"}, {"appName", "notepad"}}),
            err("The requested editor is not installed"));
  EXPECT_EQ(a.call("open_path", json::object{{"path", "/fails"}}), err("Failed to open path: no handler"));
  EXPECT_EQ(opened, (std::vector<std::string>{"/a with <default>", "/b with <default>",
                                              "/c with /opt/code/bin/code", "/fails with <default>"}));
}

// A page names both the program and the path, so only an approved editor, found by its bare name through
// PATH, is ever started. The PATH here holds executables named `sh`, `rm`, `code` and `powershell`, and
// no `notepad`.
TEST_F(InlineCommands, OpenPathStartsOnlyApprovedEditors) {
  fs::path bin = dir / "bin";
  fs::create_directory(bin);
  for (const char* name : {"code", "sh", "rm", "powershell"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::vector<std::string> opened;
  // The stand-in launcher converts every path to this folder, so PowerShell gets past the path check.
  auto& a = start({.wsl_program = fake_wsl("printf '%s\\n' '" + dir.string() + "'"),
                   .open = [&](const framework::AppHandle&, const fs::path&,
                               std::optional<std::string_view> program) -> std::expected<void, std::string> {
                     opened.emplace_back(program.value_or("<default>"));
                     return {};
                   },
                   .env = [](std::string_view) { return std::nullopt; }});
  struct PathGuard {
    std::optional<std::string> saved;
    explicit PathGuard(const fs::path& only) {
      if (const char* p = std::getenv("PATH"))
        saved = p;
      ::setenv("PATH", only.c_str(), 1);
    }
    ~PathGuard() { saved ? ::setenv("PATH", saved->c_str(), 1) : ::unsetenv("PATH"); }
  } path_guard(bin);
  const std::string code = (bin / "code").string();
  const std::string refused = "Only approved Windows editors can open paths";
  struct Case {
    std::string app_name;
    std::string error;   // empty when the path is opened
    std::string opened;  // the program started
  };
  const std::vector<Case> cases = {
      {"sh", refused, ""},
      {"rm", refused, ""},
      {"/bin/sh", refused, ""},
      {"bash", refused, ""},
      // An approved editor's name, but with a folder: never looked up, wherever it points.
      {code, refused, ""},
      {"bin/code", refused, ""},
      {"./code", refused, ""},
      {"C:\\tools\\code.exe", refused, ""},
      {"code sh", refused, ""},
      {"codes", refused, ""},
      {"", refused, ""},
      {" \"\" ", refused, ""},
      // The approved name, in any case, quoted or padded, with or without ".exe", found through PATH.
      {"code", "", code},
      {"CODE", "", code},
      {" \"Code\" ", "", code},
      {"\tcode.EXE ", "", code},
      // Any PowerShell name starts the system's own console (none here), never the file named.
      {(bin / "powershell").string(), "Windows system directory is unavailable", ""},
      {"notepad", "The requested editor is not installed", ""},
      {"Notepad++.exe", "The requested editor is not installed", ""},
  };
  for (const auto& c : cases) {
    opened.clear();
    auto reply = a.call("open_path", json::object{{"path", dir.string()}, {"appName", c.app_name}});
    if (c.error.empty()) {
      EXPECT_EQ(reply, ok(nullptr)) << c.app_name;
      EXPECT_EQ(opened, std::vector<std::string>{c.opened}) << c.app_name;
    } else {
      EXPECT_EQ(reply, err(c.error)) << c.app_name;
      EXPECT_TRUE(opened.empty()) << c.app_name;
    }
  }
  // Without a name the path still goes to the default opener.
  opened.clear();
  EXPECT_EQ(a.call("open_path", json::object{{"path", dir.string()}}), ok(nullptr));
  EXPECT_EQ(opened, std::vector<std::string>{"<default>"});
}

TEST_F(InlineCommands, OpenPathWithPowerShellValidatesThePathFirst) {
  auto& a = start({.wsl_program = fake_wsl("exit 1"), .env = [](std::string_view) { return std::nullopt; }});
  EXPECT_EQ(a.call("open_path", json::object{{"path", "relative"}, {"appName", "PowerShell.EXE"}}),
            err("Path must be absolute"));
  EXPECT_EQ(a.call("open_path", json::object{{"path", " "}, {"appName", "powershell"}}),
            err("Path is empty or invalid"));
  EXPECT_EQ(a.call("open_path", json::object{{"path", "~someone/x"}, {"appName", "powershell"}}),
            err("Failed to read WSL HOME"));
  EXPECT_EQ(a.call("open_path", json::object{{"path", "/tmp"}, {"appName", "C:\\Windows\\powershell.exe"}}),
            err("wslpath failed"));
}

TEST_F(InlineCommands, GetWslConfigIsAlwaysOff) {
  auto& a = start({});
  EXPECT_EQ(a.call("get_wsl_config"), ok(json::object{{"enabled", false}}));
}

// --- through the headless driver, as a page calls -------------------------------------------------

TEST_F(InlineCommands, APageCallsThroughTheDriver) {
  ipc::CommandTable t;
  inline_commands::install_inline_commands(t, {});
  server::install_settings_commands(t);
  t.set_body<Cmd::lyceo_invites>(
      [](ipc::AppHandle, ipc::Webview) -> runtime::Task<ipc::Fallible<lyceo::session::LyceoInviteGraph>> {
        co_return lyceo::session::LyceoInviteGraph{};
      });
  ipctest::TestApp a(std::move(t), testrig::Options{.env_mode = testrig::Env::exact,
                                                    .env = {{"HOME", dir.string()}},
                                                    .driver_socket = true});
  const std::string socket = a.app->driver_socket().string();
  auto client = framework::DriverClient::connect(socket);
  ASSERT_TRUE(client) << client.error();
  auto reply = [&](std::string cmd, json::object args) {
    auto r =
        client->request(json::object{{"op", "invoke"}, {"webview", "main"}, {"cmd", cmd}, {"args", args}});
    EXPECT_TRUE(r) << r.error();
    r->erase("id");
    return *r;
  };
  EXPECT_EQ(reply("get_wsl_config", {}), (json::object{{"ok", {{"enabled", false}}}}));
  EXPECT_EQ(reply("lyceo_invites", {}),
            (json::object{{"ok", {{"invitedBy", nullptr}, {"invited", json::array{}}}}}));
  EXPECT_EQ(reply("lyceo_resume", {}), (json::object{{"err", "This command is not available yet"}}));
  EXPECT_EQ(
      reply("check_app_exists", {{"appName", 1}}),
      (json::object{{"err",
                     "invalid args `appName` for command `check_app_exists`: invalid type: integer `1`, "
                     "expected a string"}}));
}

}  // namespace
