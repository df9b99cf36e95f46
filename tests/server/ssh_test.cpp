#include "server/ssh.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "base/result.hpp"
#include "framework/main_thread.hpp"
#include "server/ssh_commands.hpp"
#include "server/ssh_tunnel.hpp"
#include "support/app_rig.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace ssh;
using ipctest::err;
using ipctest::ok;
using policy::SshInput;
using policy::SshStatus;
using namespace std::chrono_literals;

SshInput input(std::string host = "build.example.org", std::uint16_t remote = 8080) {
  SshInput in;
  in.host = std::move(host);
  in.remote_port = remote;
  return in;
}

std::string check(const SshInput& in) {
  auto r = policy::validate_input(in);
  return r ? "ok" : r.error();
}

// --- Input checks ----------------------------------------------------------------------------------

TEST(SshPolicy, ValidationTable) {
  auto with = [](auto change) {
    SshInput in = input();
    change(in);
    return in;
  };
  const std::string host_s(texts::bad_host), user_s(texts::bad_user), port_s(texts::bad_port),
      sign_s(texts::bad_sign_in);
  struct Case {
    const char* name;
    SshInput in;
    std::string expected;
  } cases[] = {
      {"plain host", input(), "ok"},
      {"alias with underscore", input("my_box-1"), "ok"},
      {"ipv4", input("192.168.1.20"), "ok"},
      {"ipv6", input("fe80::1"), "ok"},
      {"ipv6 full", input("2001:db8::8a2e:370:7334"), "ok"},
      {"ipv6 in brackets", input("[::1]"), host_s},
      {"leading dash", input("-oProxyCommand=x"), host_s},
      {"empty host", input(""), host_s},
      {"253 bytes", input(std::string(253, 'a')), "ok"},
      {"254 bytes", input(std::string(254, 'a')), host_s},
      {"space", input("a b"), host_s},
      {"user@host", input("me@host"), host_s},
      {"user ok", with([](SshInput& i) { i.user = "deploy.user_1"; }), "ok"},
      {"user dash", with([](SshInput& i) { i.user = "-l"; }), user_s},
      {"user empty", with([](SshInput& i) { i.user = ""; }), user_s},
      {"user 65", with([](SshInput& i) { i.user = std::string(65, 'u'); }), user_s},
      {"user 64", with([](SshInput& i) { i.user = std::string(64, 'u'); }), "ok"},
      {"user at", with([](SshInput& i) { i.user = "a@b"; }), user_s},
      {"remote 0", input("h", 0), port_s},
      {"port 0", with([](SshInput& i) { i.port = 0; }), port_s},
      {"local 0", with([](SshInput& i) { i.local_port = 0; }), port_s},
      {"local automatic", with([](SshInput& i) { i.local_port.reset(); }), "ok"},
      {"username colon", with([](SshInput& i) { i.username = "a:b"; }), sign_s},
      {"username tab", with([](SshInput& i) { i.username = "a\tb"; }), sign_s},
      {"username C1", with([](SshInput& i) { i.username = "a\xc2\x85"; }), sign_s},
      {"username DEL", with([](SshInput& i) { i.username = "a\x7f"; }), sign_s},
      {"username 257", with([](SshInput& i) { i.username = std::string(257, 'n'); }), sign_s},
      {"username empty", with([](SshInput& i) { i.username = ""; }), "ok"},
      {"username unicode", with([](SshInput& i) { i.username = "j\xc3\xb6rg"; }), "ok"},
      {"password 4097", with([](SshInput& i) { i.password = std::string(4097, 'p'); }), sign_s},
      {"password 4096", with([](SshInput& i) { i.password = std::string(4096, 'p'); }), "ok"},
      {"password NUL", with([](SshInput& i) { i.password = std::string("a\0b", 3); }), sign_s},
      {"password empty", with([](SshInput& i) { i.password = ""; }), "ok"},
      {"host checked first", with([](SshInput& i) {
         i.host = "-x";
         i.remote_port = 0;
       }),
       host_s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(c.in), c.expected) << c.name;
}

TEST(SshPolicy, FilePathTable) {
  const std::optional<std::filesystem::path> home = "/home/ana";
  auto resolve = [](std::string_view p, const std::optional<std::filesystem::path>& h) {
    auto r = policy::resolve_file_path(p, h);
    return r ? *r : "error: " + r.error();
  };
  EXPECT_EQ(resolve("~/.ssh/config", home), "/home/ana/.ssh/config");
  EXPECT_EQ(resolve("/etc/ssh/ssh_config", home), "/etc/ssh/ssh_config");
  EXPECT_EQ(resolve("/etc/ssh/ssh_config", std::nullopt), "/etc/ssh/ssh_config");
  EXPECT_EQ(resolve("~/.ssh/config", std::nullopt), "error: " + std::string(texts::no_home));
  EXPECT_EQ(resolve(".ssh/config", home), "error: " + std::string(texts::path_relative));
  EXPECT_EQ(resolve("~user/x", home), "error: " + std::string(texts::path_relative));
  EXPECT_EQ(resolve("", home), "error: " + std::string(texts::path_control));
  EXPECT_EQ(resolve("/a\nb", home), "error: " + std::string(texts::path_control));
  EXPECT_EQ(resolve("/a\xc2\x9f", home), "error: " + std::string(texts::path_control));
  EXPECT_EQ(resolve("/" + std::string(4096, 'a'), home), "error: " + std::string(texts::path_control));
  EXPECT_EQ(resolve("~/k", std::filesystem::path("/home/\xff")),
            "error: " + std::string(texts::path_not_text));
}

TEST(SshPolicy, ClassifierRowsInOrderIgnoringCase) {
  EXPECT_EQ(policy::classify_error("CONNECTION REFUSED\nPERMISSION DENIED (publickey)"),
            texts::authentication);
  EXPECT_EQ(policy::classify_error("Host key verification failed.\nPermission denied"), texts::host_key);
  EXPECT_EQ(policy::classify_error("@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@"),
            texts::host_key);
  EXPECT_EQ(policy::classify_error("x: no more authentication methods to try."), texts::authentication);
  EXPECT_EQ(policy::classify_error("bind [127.0.0.1]:8080: Address already in use"), texts::port_in_use);
  EXPECT_EQ(policy::classify_error("channel_setup_fwd_listener: cannot listen to port: 8080"),
            texts::port_in_use);
  EXPECT_EQ(policy::classify_error("ssh: Could not resolve hostname nope: Name or service not known"),
            texts::unknown_host);
  EXPECT_EQ(policy::classify_error("ssh: connect to host h port 22: Connection refused"), texts::refused);
  EXPECT_EQ(policy::classify_error(""), texts::stopped);
}

TEST(SshPolicy, MainAppOrigins) {
  struct Case {
    std::string_view label, url;
    bool main;
  } cases[] = {
      {"main", "http://app.localhost/index.html", true},
      {"main", "https://app.localhost/", false},  // nothing of ours serves the secure form
      {"main", "app://localhost/index.html", true},
      {"main", "http://app.localhost:80/", true},  // a default port is no port, as the engine reads it
      {"main", "http://app.localhost:1420/", false},
      {"main", "http://user@app.localhost/", false},
      {"main", "http://:pw@app.localhost/", false},
      {"main", "https://evil.example/", false},
      {"main", "app://other/", false},
      {"main", "http://localhost:1420/", false},  // no development origin
      {"main", "not a url", false},
      {"main-2", "http://app.localhost/", false},
      {"chat-1", "app://localhost/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::is_main_app(c.label, c.url), c.main) << c.label << " " << c.url;
}

// --- A stand-in process for the registry -----------------------------------------------------------

struct FakeProcess final : TunnelProcess {
  struct Log {
    bool ended = false;
    bool query_fails = false;
    std::optional<std::string> stop_error;
    int stops = 0;
  };
  std::shared_ptr<Log> log;
  explicit FakeProcess(std::shared_ptr<Log> l) : log(std::move(l)) {}
  std::expected<bool, std::string> has_ended() override {
    if (log->query_fails)
      return base::fail("query failed");
    return log->ended;
  }
  std::expected<void, std::string> stop() override {
    log->stops++;
    if (log->stop_error)
      return std::unexpected(*log->stop_error);
    return {};
  }
};

SshTunnel tunnel(std::string id, SshStatus status, std::shared_ptr<FakeProcess::Log> log, bool watch = true) {
  SshTunnel t;
  t.connection.id = id;
  t.connection.host = "h";
  t.connection.status = status;
  t.connection.http.url = "http://127.0.0.1:4000";
  t.connection.http.password = "must-not-show";  // even if someone put it here
  t.password.emplace("s3cret");
  if (log)
    t.process = std::make_unique<FakeProcess>(std::move(log));
  t.watch = watch;
  return t;
}

// An application with the SSH commands and a registry.
struct SshApp {
  explicit SshApp(std::map<std::string, std::string> env = {})
      : app(table(), testrig::Options{.env_mode = testrig::Env::exact, .env = std::move(env)}) {
    app.handle.manage_with<SshState>();
    state = app.handle.try_state<SshState>();
  }
  static ipc::CommandTable table() {
    ipc::CommandTable t;
    install_ssh_commands(t);
    return t;
  }
  framework::Webview main() { return *app.handle.get_webview("main"); }
  void add(SshTunnel t) {
    auto r = state->registry.lock();
    auto id = t.connection.id;
    (*r)->tunnels.emplace(id, std::move(t));
  }
  ipctest::TestApp app;
  std::shared_ptr<SshState> state;
};

boost::json::value start_args(boost::json::object in) {
  return boost::json::object{{"input", std::move(in)}};
}

// --- The commands through the IPC layer -------------------------------------------------------------

TEST(SshCommands, EmptyRegistryAnswers) {
  SshApp s;
  EXPECT_EQ(s.app.call("ssh_list"), ok(boost::json::array{}));
  EXPECT_EQ(s.app.call("ssh_stop", boost::json::object{{"id", "ssh-1"}}), err(texts::no_such_connection));
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "build.example.org"}, {"remotePort", 8080}})),
            err(texts::unsupported));
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "-oProxyCommand=sh"}, {"remotePort", 8080}})),
            err(texts::bad_host));
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 0}})), err(texts::bad_port));
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 1}, {"localPort", nullptr}})),
            err(texts::unsupported));
  // Nothing was added by any of them.
  EXPECT_TRUE((*s.state->registry.lock())->tunnels.empty());
}

TEST(SshCommands, StrictArgumentDecoding) {
  SshApp s;
  auto refused = [&](boost::json::object in) {
    auto a = s.app.call("ssh_start", start_args(std::move(in)));
    return !a.ok && a.value.as_string() != texts::unsupported;
  };
  EXPECT_TRUE(refused({{"host", "h"}, {"remotePort", 1}, {"extra", 1}}));
  EXPECT_TRUE(refused({{"host", "h"}, {"remote_port", 1}}));
  EXPECT_TRUE(refused({{"Host", "h"}, {"remotePort", 1}}));
  EXPECT_TRUE(refused({{"remotePort", 1}}));
  EXPECT_TRUE(refused({{"host", "h"}}));
  EXPECT_TRUE(refused({{"host", nullptr}, {"remotePort", 1}}));
  EXPECT_TRUE(refused({{"host", "h"}, {"remotePort", 65536}}));
  EXPECT_TRUE(refused({{"host", "h"}, {"remotePort", "22"}}));
  EXPECT_TRUE(refused({{"host", "h"}, {"remotePort", -1}}));
  auto a = s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 1}, {"bogus", 1}}));
  EXPECT_NE(std::string(a.value.as_string()).find("remotePort"), std::string::npos) << a;  // lists the keys
}

TEST(SshCommands, FilesAreResolvedAndChecked) {
  fwtest::TempDir home;
  std::filesystem::create_directories(home.path / ".ssh" / "dir");
  ::chmod((home.path / ".ssh").c_str(), 0700);
  std::ofstream(home.path / ".ssh" / "config") << "Host x\n";
  ::chmod((home.path / ".ssh" / "config").c_str(), 0600);
  std::filesystem::create_symlink(home.path / ".ssh" / "missing", home.path / ".ssh" / "dangling");
  std::filesystem::create_symlink(home.path / ".ssh" / "config", home.path / ".ssh" / "link");
  SshApp s({{"HOME", home.path.string()}});
  auto start = [&](const char* key, std::string path) {
    return s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 1}, {key, path}}));
  };
  EXPECT_EQ(start("configFile", "~/.ssh/config"), err(texts::unsupported));
  EXPECT_EQ(start("identityFile", "~/.ssh/link"), err(texts::unsupported));
  EXPECT_EQ(start("configFile", (home.path / ".ssh/config").string()), err(texts::unsupported));
  EXPECT_EQ(start("configFile", "~/.ssh/nope"), err(texts::file_missing));
  EXPECT_EQ(start("configFile", "~/.ssh/dir"), err(texts::file_missing));
  EXPECT_EQ(start("identityFile", "~/.ssh/dangling"), err(texts::file_missing));
  EXPECT_EQ(start("configFile", ".ssh/config"), err(texts::path_relative));

  SshApp homeless;  // no HOME at all
  EXPECT_EQ(homeless.app.call("ssh_start",
                              start_args({{"host", "h"}, {"remotePort", 1}, {"identityFile", "~/.ssh/id"}})),
            err(texts::no_home));
}

TEST(SshCommands, CallerChecks) {
  SshApp s;
  // Another window on the application's own origin.
  ASSERT_TRUE(s.app.handle.create_window("chat-1", framework::WebviewUrl::app("/index.html")));
  EXPECT_EQ(s.app.call("ssh_list", boost::json::object{}, "chat-1"), err(texts::main_app_only));
  EXPECT_EQ(s.app.call("ssh_stop", boost::json::object{{"id", "x"}}, "chat-1"), err(texts::main_app_only));
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 1}}), "chat-1"),
            err(texts::main_app_only));

  // The main window's own webview passes; a webview that does not exist cannot be verified.
  EXPECT_TRUE(policy::verify_caller(s.main()));
  EXPECT_EQ(policy::verify_caller(framework::Webview(s.app.handle, "gone")),
            base::fail(texts::cannot_verify_caller));

  // A child webview inside the main window is not the main app, whatever it shows.
  auto window = s.app.handle.get_window("main");
  auto child = framework::call_on_main_thread(s.app.handle, [&] {
    return window->add_child_webview("panel", framework::WebviewUrl::app("/index.html"), {0, 0}, {10, 10});
  });
  ASSERT_TRUE(child && *child);
  EXPECT_EQ(ssh_list(**child, *s.state), base::fail(texts::main_app_only));

  // The main window showing a page of another origin.
  auto nav = framework::call_on_main_thread(s.app.handle, [&] {
    return window->navigate(framework::WebviewUrl::external("https://evil.example/"));
  });
  ASSERT_TRUE(nav && *nav);
  for (auto r : {ssh_list(s.main(), *s.state).error(), ssh_stop(s.main(), *s.state, "x").error(),
                 ssh_start(s.main(), *s.state, input(), std::nullopt).error()})
    EXPECT_EQ(r, texts::main_app_only);
}

// --- The registry ------------------------------------------------------------------------------------

TEST(SshRegistry, ListRefreshesWatchedEntries) {
  SshApp s;
  auto running = std::make_shared<FakeProcess::Log>();
  auto ended = std::make_shared<FakeProcess::Log>();
  ended->ended = true;
  auto failing = std::make_shared<FakeProcess::Log>();
  failing->query_fails = true;
  auto unwatched = std::make_shared<FakeProcess::Log>();
  unwatched->ended = true;

  s.add(tunnel("a-running", SshStatus::Ready, running));
  auto t = tunnel("b-ended", SshStatus::Connecting, ended);
  append_error_output(t.error_output, "Permission denied (publickey).");
  s.add(std::move(t));
  s.add(tunnel("c-query-fails", SshStatus::Unavailable, failing));
  s.add(tunnel("d-no-process", SshStatus::Ready, nullptr));
  s.add(tunnel("e-unwatched", SshStatus::Ready, unwatched, false));
  s.add(tunnel("f-stopped", SshStatus::Stopped, nullptr));
  auto poisoned = tunnel("g-broken-output", SshStatus::Connecting, nullptr);
  {
    auto g = poisoned.error_output->lock();
    g->poison();
  }
  s.add(std::move(poisoned));

  auto answer = s.app.call("ssh_list");
  ASSERT_TRUE(answer.ok) << answer;
  const auto& list = answer.value.as_array();
  ASSERT_EQ(list.size(), 7u);
  auto status = [&](int i) { return std::string(list[i].at("status").as_string()); };
  EXPECT_EQ(list[0].at("id"), "a-running");
  EXPECT_EQ(status(0), "ready");
  EXPECT_EQ(status(1), "failed");
  EXPECT_EQ(list[1].at("error"), boost::json::value(texts::authentication));
  EXPECT_EQ(status(2), "failed");
  EXPECT_EQ(list[2].at("error"), boost::json::value(texts::stopped));
  EXPECT_EQ(status(3), "failed");
  EXPECT_EQ(status(4), "ready");  // not watched
  EXPECT_EQ(status(5), "stopped");
  EXPECT_EQ(status(6), "failed");
  EXPECT_EQ(list[6].at("error"), boost::json::value(texts::stopped));  // a broken output lock counts as empty
  // The password is never part of an answer.
  for (const auto& c : list)
    EXPECT_TRUE(c.at("http").at("password").is_null());
  EXPECT_EQ(boost::json::serialize(answer.value).find("s3cret"), std::string::npos);
  EXPECT_EQ(boost::json::serialize(answer.value).find("must-not-show"), std::string::npos);
  // Key order of one connection.
  EXPECT_EQ(
      boost::json::serialize(list[5]),
      R"({"id":"f-stopped","host":"h","user":"","port":0,"remotePort":0,"localPort":0,"configFile":null,)"
      R"("identityFile":null,"status":"stopped","error":null,"http":{"url":"http://127.0.0.1:4000",)"
      R"("username":null,"password":null}})");

  EXPECT_EQ(running->stops, 0);
  EXPECT_EQ(ended->stops, 1);  // told to stop and dropped
  EXPECT_EQ(failing->stops, 1);
  EXPECT_EQ(unwatched->stops, 0);
  auto reg = s.state->registry.lock();
  EXPECT_FALSE((*reg)->tunnels.at("b-ended").process);
  EXPECT_FALSE((*reg)->tunnels.at("b-ended").password);
  EXPECT_TRUE((*reg)->tunnels.at("a-running").password);
}

TEST(SshRegistry, StopAndStopAll) {
  SshApp s;
  auto refusing = std::make_shared<FakeProcess::Log>();
  refusing->stop_error = "Operation not permitted (os error 1)";
  auto normal = std::make_shared<FakeProcess::Log>();
  s.add(tunnel("keep", SshStatus::Ready, refusing));
  auto t = tunnel("stop-me", SshStatus::Failed, normal);
  t.connection.error = "old";
  s.add(std::move(t));

  EXPECT_EQ(s.app.call("ssh_stop", boost::json::object{{"id", "keep"}}),
            err("Operation not permitted (os error 1)"));
  {
    auto reg = s.state->registry.lock();
    EXPECT_EQ((*reg)->tunnels.at("keep").connection.status, SshStatus::Ready);  // as it was
    EXPECT_TRUE((*reg)->tunnels.at("keep").process);
    EXPECT_TRUE((*reg)->tunnels.at("keep").password);
  }
  auto stopped = s.app.call("ssh_stop", boost::json::object{{"id", "stop-me"}});
  ASSERT_TRUE(stopped.ok) << stopped;
  EXPECT_EQ(stopped.value.at("status"), "stopped");
  EXPECT_TRUE(stopped.value.at("error").is_null());
  EXPECT_EQ(normal->stops, 1);
  {
    auto reg = s.state->registry.lock();
    EXPECT_TRUE((*reg)->tunnels.contains("stop-me"));  // stays listed
    EXPECT_FALSE((*reg)->tunnels.at("stop-me").process);
    EXPECT_FALSE((*reg)->tunnels.at("stop-me").password);
  }

  // At exit every tunnel stops, whatever its process answers; errors stay as they are.
  {
    auto reg = s.state->registry.lock();
    (*reg)->tunnels.at("keep").connection.error = "kept";
  }
  policy::stop_all(*s.state);
  auto reg = s.state->registry.lock();
  EXPECT_TRUE((*reg)->closed);
  EXPECT_EQ(refusing->stops, 2);
  EXPECT_EQ((*reg)->tunnels.at("keep").connection.status, SshStatus::Stopped);
  EXPECT_EQ((*reg)->tunnels.at("keep").connection.error, "kept");
  EXPECT_FALSE((*reg)->tunnels.at("keep").process);
  EXPECT_FALSE((*reg)->tunnels.at("keep").password);
}

TEST(SshRegistry, BrokenLockMakesStateUnavailable) {
  SshApp s;
  {
    auto g = s.state->registry.lock();
    g->poison();
  }
  EXPECT_EQ(s.app.call("ssh_list"), err(texts::state_unavailable));
  EXPECT_EQ(s.app.call("ssh_stop", boost::json::object{{"id", "x"}}), err(texts::state_unavailable));
  policy::stop_all(*s.state);  // does nothing, does not fail
  EXPECT_EQ(s.app.call("ssh_list"), err(texts::state_unavailable));
}

// --- The client invocation --------------------------------------------------------------------------

TEST(SshTunnel, ArgumentVectors) {
  const std::vector<std::string> common = {"-N", "-T",
                                           "-o", "BatchMode=yes",
                                           "-o", "StrictHostKeyChecking=yes",
                                           "-o", "UpdateHostKeys=no",
                                           "-o", "ExitOnForwardFailure=yes",
                                           "-o", "ServerAliveInterval=15",
                                           "-o", "ServerAliveCountMax=3",
                                           "-L"};
  auto expect = [&](std::string forward, std::vector<std::string> rest) {
    auto v = common;
    v.push_back(std::move(forward));
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  SshInput plain = input("build.example.org", 8080);
  EXPECT_EQ(tunnel::ssh_arguments(plain, 41000, {}),
            expect("127.0.0.1:41000:127.0.0.1:8080", {"--", "build.example.org"}));

  SshInput full = input("10.1.2.3", 3000);
  full.user = "deploy";
  full.port = 2222;
  EXPECT_EQ(
      tunnel::ssh_arguments(full, 5000, {.config = "/home/a/.ssh/config", .identity = "/home/a/.ssh/id"}),
      expect("127.0.0.1:5000:127.0.0.1:3000",
             {"-p", "2222", "-F", "/home/a/.ssh/config", "-i", "/home/a/.ssh/id", "-o", "IdentitiesOnly=yes",
              "-l", "deploy", "--", "10.1.2.3"}));

  // A file path that looks like an option stays one argument after its flag.
  SshInput odd = input("h", 1);
  EXPECT_EQ(tunnel::ssh_arguments(odd, 2, {.config = "/tmp/-oProxyCommand=x"}),
            expect("127.0.0.1:2:127.0.0.1:1", {"-F", "/tmp/-oProxyCommand=x", "--", "h"}));
}

TEST(SshTunnel, FindsTheClientOnPath) {
  fwtest::TempDir dir;
  std::filesystem::create_directories(dir.path / "a");
  std::filesystem::create_directories(dir.path / "b");
  std::filesystem::create_directories(dir.path / "c" / "ssh");  // a folder named ssh
  std::ofstream(dir.path / "a" / "ssh") << "#!/bin/sh\n";       // not executable
  std::ofstream(dir.path / "b" / "ssh") << "#!/bin/sh\n";
  ::chmod((dir.path / "b" / "ssh").c_str(), 0755);
  const std::string path = "relative:" + (dir.path / "c").string() + ":" + (dir.path / "a").string() +
                           "::" + (dir.path / "b").string();
  EXPECT_EQ(tunnel::find_ssh(path), dir.path / "b" / "ssh");
  EXPECT_EQ(tunnel::find_ssh(std::string_view("relative:")), base::fail(tunnel::ssh_not_found));
  EXPECT_EQ(tunnel::find_ssh(std::nullopt), base::fail(tunnel::ssh_not_found));
}

// A stand-in `ssh` that records its arguments, one per line, and then behaves as asked.
struct StandinSsh {
  fwtest::TempDir dir;
  std::filesystem::path record = dir.path / "argv";
  StandinSsh() {
    std::filesystem::create_directories(dir.path / "bin");
    const auto script = dir.path / "bin" / "ssh";
    std::ofstream(script)
        << "#!/bin/sh\n"
           // Written whole, then put in place: a reader never sees half of it.
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$SSH_STANDIN_RECORD.part\"\n"
           "mv \"$SSH_STANDIN_RECORD.part\" \"$SSH_STANDIN_RECORD\"\n"
           "case \"$SSH_STANDIN_MODE\" in\n"
           "  deny) echo 'user@h: Permission denied (publickey).' >&2; exit 255;;\n"
           "  hostkey) echo 'Host key verification failed.' >&2; exit 255;;\n"
           "  *) exec sleep 30;;\n"
           "esac\n";
    ::chmod(script.c_str(), 0755);
  }
  os::Environment env(std::string mode) const {
    os::Environment e;
    e.set("PATH", (dir.path / "bin").string() + ":/usr/bin:/bin");
    e.set("SSH_STANDIN_RECORD", record.string());
    e.set("SSH_STANDIN_MODE", std::move(mode));
    return e;
  }
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  // The arguments once the client has recorded them (bounded only for a failing run).
  std::vector<std::string> recorded_argv() const {
    std::vector<std::string> out;
    (void)fwtest::eventually([&] { return !(out = argv()).empty(); }, std::chrono::seconds(60));
    return out;
  }
};

// Waits (bounded) until `ssh_list` shows the entry in another state than connecting.
boost::json::value settled(SshApp& s, int index) {
  boost::json::value list;
  (void)fwtest::eventually(
      [&] {
        list = s.app.call("ssh_list").value;
        return list.as_array().at(index).at("status") != "connecting";
      },
      std::chrono::seconds(60));
  return list.as_array().at(index);
}

TEST(SshTunnel, StartsTheSystemClientAndFollowsIt) {
  StandinSsh standin;
  SshApp s;
  s.state->tunnels_enabled = true;
  s.state->launch_environment = standin.env("run");

  auto started = s.app.call("ssh_start", start_args({{"host", "build.example.org"},
                                                     {"user", "ana"},
                                                     {"remotePort", 8080},
                                                     {"localPort", 45111},
                                                     {"username", "svc"},
                                                     {"password", "hunter2"}}));
  ASSERT_TRUE(started.ok) << started;
  EXPECT_EQ(started.value.at("status"), "connecting");
  EXPECT_EQ(started.value.at("port"), 22);
  EXPECT_EQ(started.value.at("localPort"), 45111);
  EXPECT_EQ(started.value.at("http").at("url"), "http://127.0.0.1:45111");
  EXPECT_EQ(started.value.at("http").at("username"), "svc");
  EXPECT_TRUE(started.value.at("http").at("password").is_null());
  const std::string id(started.value.at("id").as_string());

  // The client got its arguments as a vector, the destination after "--".
  const auto argv = standin.recorded_argv();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "build.example.org");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "127.0.0.1:45111:127.0.0.1:8080"), argv.end());

  // Still running: listed as connecting; stopping it ends the process.
  auto list = s.app.call("ssh_list");
  EXPECT_EQ(list.value.as_array().at(0).at("status"), "connecting");
  auto stopped = s.app.call("ssh_stop", boost::json::object{{"id", id}});
  ASSERT_TRUE(stopped.ok) << stopped;
  EXPECT_EQ(stopped.value.at("status"), "stopped");

  // A client that fails: its error output becomes the sentence.
  s.state->launch_environment = standin.env("deny");
  auto denied = s.app.call("ssh_start", start_args({{"host", "h2"}, {"remotePort", 1}}));
  ASSERT_TRUE(denied.ok) << denied;
  EXPECT_NE(denied.value.at("localPort"), 0);  // chosen automatically
  const auto entry = settled(s, denied.value.at("id").as_string() < id ? 0 : 1);
  EXPECT_EQ(entry.at("status"), "failed");
  EXPECT_EQ(entry.at("error"), boost::json::value(texts::authentication));

  // After the exit handling stopped everything, no new tunnel starts.
  policy::stop_all(*s.state);
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "h3"}, {"remotePort", 1}})),
            err(tunnel::registry_closed));
}

TEST(SshTunnel, NoClientOnPath) {
  SshApp s;
  s.state->tunnels_enabled = true;
  os::Environment env;
  env.set("PATH", "/nonexistent");
  s.state->launch_environment = env;
  EXPECT_EQ(s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 1}})),
            err(tunnel::ssh_not_found));
}

// A -F file may run commands, so only one in the user's own ~/.ssh that nobody else can change gets
// through; every refusal reads as the missing-file sentence, whether or not tunnels are enabled.
TEST(SshCommands, ConfigFileMustBeTheUsersOwnUnderDotSsh) {
  namespace fs = std::filesystem;
  fwtest::TempDir home;
  const fs::path dot = home.path / ".ssh";
  fs::create_directories(dot / "conf.d");
  fs::create_directories(home.path / "elsewhere");
  auto write = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "Host x\n  ProxyCommand sh -c true\n";
    ::chmod(p.c_str(), mode);
  };
  ::chmod(dot.c_str(), 0700);
  ::chmod((dot / "conf.d").c_str(), 0700);
  write(dot / "config", 0600);
  write(dot / "conf.d" / "work", 0644);
  write(dot / "group-writable", 0620);
  write(dot / "other-writable", 0602);
  write(home.path / "elsewhere" / "config", 0600);
  fs::create_symlink(home.path / "elsewhere" / "config", dot / "points-out");
  fs::create_symlink(dot / "config", home.path / "elsewhere" / "points-in");

  SshApp s({{"HOME", home.path.string()}});
  auto start = [&](std::string path) {
    return s.app.call("ssh_start", start_args({{"host", "h"}, {"remotePort", 1}, {"configFile", path}}));
  };
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"~/.ssh/config", true},
      {(dot / "config").string(), true},
      {"~/.ssh/conf.d/work", true},
      {"~/elsewhere/points-in", true},  // the link resolves into ~/.ssh
      {"~/.ssh/../.ssh/config", true},
      {"~/.ssh/group-writable", false},
      {"~/.ssh/other-writable", false},
      {"~/elsewhere/config", false},  // not under ~/.ssh
      {"~/.ssh/points-out", false},   // under ~/.ssh only before its link is resolved
      {"~/.ssh/../elsewhere/config", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(start(c.path), err(c.accepted ? texts::unsupported : texts::file_missing)) << c.path;

  // Every folder from ~/.ssh down to the file counts, ~/.ssh itself included.
  ::chmod((dot / "conf.d").c_str(), 0770);
  EXPECT_EQ(start("~/.ssh/conf.d/work"), err(texts::file_missing));
  EXPECT_EQ(start("~/.ssh/config"), err(texts::unsupported));
  ::chmod((dot / "conf.d").c_str(), 0700);
  ::chmod(dot.c_str(), 0757);
  EXPECT_EQ(start("~/.ssh/config"), err(texts::file_missing));
  ::chmod(dot.c_str(), 0700);

  if (::getuid() == 0) {  // a file of another owner needs root to make
    ASSERT_EQ(::chown((dot / "config").c_str(), 65534, 65534), 0);
    EXPECT_EQ(start("~/.ssh/config"), err(texts::file_missing));
    ASSERT_EQ(::chown((dot / "config").c_str(), 0, 0), 0);
  }

  // With tunnels enabled a refused file never reaches the client, and an accepted one reaches it by
  // its resolved path.
  StandinSsh standin;
  s.state->tunnels_enabled = true;
  s.state->launch_environment = standin.env("run");
  EXPECT_EQ(start("~/.ssh/points-out"), err(texts::file_missing));
  EXPECT_FALSE(fs::exists(standin.record));
  auto started = start("~/elsewhere/points-in");
  ASSERT_TRUE(started.ok) << started;
  const auto argv = standin.recorded_argv();
  const auto f = std::find(argv.begin(), argv.end(), "-F");
  ASSERT_NE(f, argv.end());
  ASSERT_NE(f + 1, argv.end());
  EXPECT_EQ(*(f + 1), fs::canonical(dot / "config").string());
  policy::stop_all(*s.state);
}

}  // namespace
