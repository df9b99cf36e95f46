// Tables for the pure rules (marker, progress lines, port text, versions, memory cap, loopback hosts,
// ownership) and the loopback probe, the settings store and the CLI sync against real parts.

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "logging/logging.hpp"
#include "scripted_server.hpp"
#include "server/cli.hpp"
#include "server/cli_install.hpp"
#include "server/settings.hpp"
#include "support/server_rig.hpp"

namespace srvtest {
namespace {

using namespace std::chrono_literals;

TEST(Marker, Table) {
  const std::string p = "brevaro:server-ready:";
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
    std::string error;  // empty: no failure
  };
  const std::string invalid = "Invalid sidecar server-ready message";
  for (const Case& c : std::vector<Case>{
           {p + "  {\"port\": 8080}", 8080, ""},
           {p + "{\"port\":1}", 1, ""},
           {p + "\t{\"port\": 8080}\r", 8080, ""},
           {p + "{\"port\": 0}", std::nullopt, "Sidecar server-ready port must be greater than zero"},
           {p + "[8080]", std::nullopt, invalid},
           {p + "{\"port\": 70000}", std::nullopt, invalid},
           {p + "{\"port\": 8080, \"host\": \"x\"}", std::nullopt, invalid},
           {p + "{\"port\": 8080}x", std::nullopt, invalid},
           {p + "{\"port\": 8080, \"port\": 8081}", std::nullopt, invalid},
           {p + "{\"port\": 8080.0}", std::nullopt, invalid},
           {p + "\xC2\xA0{\"port\": 8080}", std::nullopt, invalid},  // passes the pre-check, not JSON
           {p + "\xE2\x80\x83[8080]", std::nullopt, invalid},        // the array form, past white space
           {p + " \n", std::nullopt, invalid},
           {p, std::nullopt, invalid},
       }) {
    auto r = cli::parse_server_ready(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.line;
      EXPECT_EQ(**r, *c.port) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), c.error) << c.line;
    }
  }
  for (std::string other :
       std::vector<std::string>{" " + p + "{\"port\": 1}", "BREVARO:server-ready:{\"port\": 1}", "hello"})
    EXPECT_EQ(cli::parse_server_ready(other), cli::MarkerResult(std::nullopt)) << other;
}

TEST(MigrationProgress, Table) {
  using cli::sqlite_migration::read_progress_line;
  using P = cli::sqlite_migration::SqliteMigrationProgress;
  struct Case {
    std::string rest;
    std::optional<P> progress;
  };
  for (const Case& c : std::vector<Case>{{"42", P::in_progress(42)},
                                         {" 42 ", P::in_progress(42)},
                                         {"+42", P::in_progress(42)},
                                         {"042", P::in_progress(42)},
                                         {"255", P::in_progress(255)},
                                         {"0", P::in_progress(0)},
                                         {"256", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"4.5", std::nullopt},
                                         {"+", std::nullopt},
                                         {"", std::nullopt},
                                         {"done", P::done()},
                                         {" done ", P::done()},
                                         {"DONE", std::nullopt}}) {
    auto r = read_progress_line("sqlite-migration:" + c.rest);
    ASSERT_TRUE(r) << c.rest;  // swallowed either way
    auto text = [](const std::optional<P>& v) { return v ? wire::to_json(*v) : std::string("none"); };
    EXPECT_EQ(text(r->progress), text(c.progress)) << c.rest;
  }
  EXPECT_FALSE(read_progress_line(" sqlite-migration:1"));
  EXPECT_FALSE(read_progress_line("SQLITE-MIGRATION:1"));
  EXPECT_EQ(wire::to_json(P::in_progress(42)), R"({"type":"InProgress","value":42})");
  EXPECT_EQ(wire::to_json(P::done()), R"({"type":"Done"})");
}

TEST(PortFromEnvironment, Table) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 0},
                                         {"", 0},
                                         {"abc", 0},
                                         {"-1", 0},
                                         {"65536", 0},
                                         {"+", 0},
                                         {"++1", 0},
                                         {" 1", 0},
                                         {"+8080", 8080},
                                         {"08080", 8080},
                                         {"65535", 65535}})
    EXPECT_EQ(server::parse_port_text(c.text), c.port) << c.text.value_or("<unset>");
}

TEST(MemoryCap, Arithmetic) {
  struct Case {
    std::uint64_t total;
    std::optional<std::uint64_t> cap;
  };
  for (const Case& c : std::vector<Case>{{1'073'741'824, 1'073'741'824},
                                         {1'073'741'823, std::nullopt},
                                         {4 * os::kGiB, 4 * os::kGiB},
                                         {6'442'450'944, 4 * os::kGiB},
                                         {8'589'934'592, 5'153'960'754},
                                         {17'179'869'184, 10'307'921'508},
                                         {10'000'000'009, 6'000'000'000}}) {
    cli::LaunchSettings settings;
    settings.total_memory = [&] { return std::expected<std::uint64_t, std::string>(c.total); };
    auto cap = cli::engine_memory_cap(&settings);
    if (c.cap) {
      ASSERT_TRUE(cap) << c.total;
      EXPECT_EQ(*cap, *c.cap) << c.total;
    } else {
      ASSERT_FALSE(cap);
      EXPECT_EQ(cap.error(), "implausible physical memory 1073741823");
    }
  }
}

TEST(Loopback, Hosts) {
  for (auto [url, loopback] : std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:1/", true},
                                                                        {"http://LocalHost:1/", true},
                                                                        {"http://127.42.0.9/", true},
                                                                        {"http://[::1]:5/", true},
                                                                        {"http://10.0.0.5/", false},
                                                                        {"http://localhost.example/", false},
                                                                        {"http://128.0.0.1/", false}}) {
    auto parsed = net::Url::parse(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(server::is_loopback_url(*parsed), loopback) << url;
  }
}

TEST(Arguments, SplitAtUnicodeWhiteSpace) {
  EXPECT_EQ(cli::split_arguments("  serve\t--port\xE2\x80\x83"
                                 "0\n"),
            (std::vector<std::string>{"serve", "--port", "0"}));
}

TEST(OwnershipRules, Table) {
  auto stop = runtime::channel<server::Unit>(1);
  server::OwnedService record{std::string("inst:3"), 7, stop.sender, server::make_lifecycle()};
  EXPECT_TRUE(server::require_owned_service(record, "inst:3"));
  EXPECT_EQ(server::require_owned_service(record, "inst:").error(), server::not_owned_text);  // prefix
  EXPECT_EQ(server::require_owned_service(record, "inst:4").error(), server::not_owned_text);
  auto anonymous = record;
  anonymous.owner.reset();
  EXPECT_EQ(server::require_owned_service(anonymous, "inst:3").error(), server::no_ownership_text);
  EXPECT_EQ(server::no_spawn_ownership(anonymous).error(), server::no_ownership_text);
  // Two stop requests: one is queued, the second finds no room.
  server::release_owned_process(record);
  server::release_owned_process(record);
  EXPECT_TRUE(stop.receiver.try_recv());
  EXPECT_FALSE(stop.receiver.try_recv());
  // An exited child is not owned by anyone any more, and gets no further stop request.
  *record.lifecycle->lock().value() = true;
  EXPECT_EQ(server::require_owned_service(record, "inst:3").error(), server::not_owned_text);
  server::release_owned_process(record);
  EXPECT_FALSE(stop.receiver.try_recv());
  EXPECT_TRUE(server::request_child_kill(record));  // looks at nothing but the channel
}

TEST(HealthCheck, StatusAuthenticationAndFailures) {
  runtime::Runtime rt;
  test_net::ScriptedServer srv;
  srv.on("/global/health",
         std::vector<test_net::Reply>{
             {.status = 204}, {.status = 300}, {.status = 401}, {.status = 503}, {.status = 200}});
  const std::string base = srv.url("/prefix?q=1");
  auto probe = [&](std::optional<base::Secret> pw, std::chrono::milliseconds limit = 1s) {
    return runtime::block_on(rt, server::health_check(base, std::move(pw), limit)).value();
  };
  EXPECT_TRUE(probe(base::Secret("pw")));
  // (A 1xx status is interim in HTTP/1.1: the client waits for the final answer.)
  for (int code : {300, 401, 503})
    EXPECT_EQ(probe(base::Secret("pw")).error(), "status " + std::to_string(code));
  EXPECT_TRUE(probe(std::nullopt));
  auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/global/health");
  EXPECT_EQ(requests[0].headers.count("Authorization"), 1u);
  EXPECT_EQ(*requests[0].headers.get("Authorization"), server::basic_authorization("pw"));
  EXPECT_EQ(server::basic_authorization("pw"), "Basic enVkdXZvZGF6YWQ6cHc=");
  EXPECT_EQ(requests[4].headers.count("Authorization"), 0u);

  test_net::ScriptedServer hung;
  hung.on("/global/health", test_net::Reply{.stall = true});
  EXPECT_EQ(runtime::block_on(rt, server::health_check(hung.url("/"), std::nullopt, 1s)).value().error(),
            "timeout after 1s");
  std::uint16_t closed = 0;
  {
    test_net::ScriptedServer gone;
    closed = gone.port();
  }
  auto refused =
      runtime::block_on(rt, server::health_check("http://127.0.0.1:" + std::to_string(closed), std::nullopt))
          .value();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("connect: "));
  EXPECT_EQ(runtime::block_on(rt, server::health_check("not a url", std::nullopt)).value().error(),
            "invalid url");
}

// A failed probe is tried again one interval later, until a healthy answer.
TEST(HealthWait, AFailedProbeIsTriedAgainAnIntervalLater) {
  runtime::Runtime rt;
  test_net::ScriptedServer srv;
  srv.on("/global/health", {{.status = 503}, {.status = 503}, {.status = 204}});
  auto exit = runtime::oneshot<cli::Terminated>();
  server::StartupLimits limits;
  limits.probe_interval = 5ms;
  limits.health_timeout = 5s;
  auto waited = runtime::block_on(
      rt, runtime::timeout(30s, server::wait_for_health(srv.url("/"), base::Secret("pw"),
                                                        std::chrono::steady_clock::now(),
                                                        std::move(exit.receiver), limits)));
  ASSERT_TRUE(waited) << waited.error().message;
  ASSERT_TRUE(*waited) << "the wait was still going after 30 s";
  EXPECT_TRUE(**waited) << (*waited)->error();
  EXPECT_EQ(srv.requests().size(), 3u);
}

TEST(Settings, ServerUrlAndWsl) {
  Rig rig({.sign_in = false, .register_server = false});
  EXPECT_EQ(server::read_default_server_url(rig.handle).value(), std::nullopt);
  ASSERT_TRUE(server::set_default_server_url(rig.handle, std::string("")));
  EXPECT_EQ(server::read_default_server_url(rig.handle).value(), std::optional<std::string>(""));
  ASSERT_TRUE(server::set_wsl_config(rig.handle, server::WslConfig{true}));
  EXPECT_FALSE(server::get_wsl_config().enabled);
  const fs::path file = rig.dir() / "data" / "test.server" / "brevaro.settings.dat";
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto saved = json::parse(text).as_object();
  EXPECT_EQ(saved.at("defaultServerUrl").as_string(), "");
  EXPECT_TRUE(saved.at("wslEnabled").as_bool());
  ASSERT_TRUE(server::set_default_server_url(rig.handle, std::nullopt));
  EXPECT_EQ(server::read_default_server_url(rig.handle).value(), std::nullopt);
  EXPECT_EQ(cli::install_cli().error(), "CLI installation is only supported on macOS & Linux");
}

TEST(SemVer, Order) {
  auto v = [](const char* t) { return cli::parse_semver(t).value(); };
  EXPECT_TRUE(cli::compare(v("1.2.3-beta.1"), v("1.2.3")) < 0);
  EXPECT_TRUE(cli::compare(v("1.2.3"), v("1.2.3")) == 0);
  EXPECT_TRUE(cli::compare(v("1.10.0"), v("1.9.9")) > 0);
  EXPECT_TRUE(cli::compare(v("1.2.3-alpha.2"), v("1.2.3-alpha.10")) < 0);
  EXPECT_TRUE(cli::compare(v("1.2.3-1"), v("1.2.3-a")) < 0);
  for (const char* bad : {"1.2", "v1.2.3", "tool 1.2.3", "01.2.3", "1.2.3-", ""})
    EXPECT_FALSE(cli::parse_semver(bad)) << bad;
}

TEST(CliSync, Table) {
  TempDir home;
  const char* old_home = ::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path.c_str(), 1);
  Rig rig({.sign_in = false, .register_server = false});  // version 1.2.3
  const fs::path tool = home.path / ".vuvuver" / "bin" / "zuvuzeravivi-core";
  auto write_tool = [&](const std::string& body) {
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
    ::chmod(tool.c_str(), 0755);
  };
  struct Case {
    std::optional<std::string> script;  // none: no tool installed
    logging::Level level;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, logging::Level::info, "No CLI installation found, skipping sync"},
           {"echo 1.2.3", logging::Level::info, "CLI is up to date, skipping sync"},
           {"echo 1.2.3-beta.1", logging::Level::error,
            "Failed to sync CLI: CLI installation is only supported on macOS & Linux"},
           {"echo 'tool 1.2.3'", logging::Level::error,
            "Failed to sync CLI: Failed to parse CLI version 'tool 1.2.3'"},
           {"exit 1", logging::Level::error, "Failed to sync CLI: Failed to get CLI version"},
           {"sleep 30", logging::Level::error,
            "Failed to sync CLI: Failed to get CLI version: the tool did not answer"},
       }) {
    if (c.script)
      write_tool(*c.script);
    logging::ScopedCapture capture;
    cli::sync_cli_installation(rig.handle, 500ms);
    bool found = false;
    for (const auto& e : capture.events())
      found = found || (e.level == c.level && e.message.starts_with(c.text));
    EXPECT_TRUE(found) << c.text;
  }
  // Without HOME there is no install path: the sync says so and runs nothing, not even the tool
  // that the last home held.
  const fs::path ran = home.path / "ran";
  write_tool("touch '" + ran.string() + "'; echo 1.2.3");
  ::unsetenv("HOME");
  {
    logging::ScopedCapture capture;
    cli::sync_cli_installation(rig.handle, 500ms);
    bool skipped = false;
    for (const auto& e : capture.events()) {
      skipped = skipped ||
                (e.level == logging::Level::info && e.message == "No CLI installation found, skipping sync");
      EXPECT_NE(e.level, logging::Level::error) << e.message;
    }
    EXPECT_TRUE(skipped);
  }
  EXPECT_FALSE(fs::exists(ran));
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace srvtest
