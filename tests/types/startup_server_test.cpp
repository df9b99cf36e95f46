// Start-up and connection types, the server-ready marker, the printed configuration, the WSL and
// display choices, and the SSH tunnel types with the development-origin test.

#include <gtest/gtest.h>

#include "desktop/platform_choices.hpp"
#include "net/url.hpp"
#include "recovery/service_recovery.hpp"
#include "server/cli.hpp"
#include "server/server.hpp"
#include "server/sqlite_migration.hpp"
#include "server/ssh_policy.hpp"
#include "server/task_shutdown.hpp"
#include "startup/init_channel.hpp"
#include "startup/startup_status.hpp"
#include "types/cases.hpp"

namespace {

using namespace types_test;

TEST(StartupTypes, ConnectionDataAndInitSteps) {
  const ServerReadyData bare{.url = "http://127.0.0.1:4096"};
  EXPECT_EQ(wire::to_json(bare),
            R"({"url":"http://127.0.0.1:4096","username":null,"password":null,"is_sidecar":false})");
  const ServerReadyData owned{
      .url = "u", .username = "zuduvodazad", .password = base::Secret("p\"w"), .is_sidecar = true};
  EXPECT_EQ(wire::to_json(owned),
            R"({"url":"u","username":"zuduvodazad","password":"p\"w","is_sidecar":true})");
  // The password is held as a secret on the way in too, and a non-string is refused as for any string.
  auto read = wire::from_json<ServerReadyData>(wire::to_json(owned));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->password);
  EXPECT_EQ(read->password->expose(), "p\"w");
  auto wrong =
      wire::from_json<ServerReadyData>(R"({"url":"u","username":null,"password":7,"is_sidecar":true})");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("expected a string"), std::string::npos) << wrong.error().message;

  EXPECT_EQ(to_channel_json(init_step::ServerWaiting{}), R"({"phase":"server_waiting"})");
  EXPECT_EQ(
      to_channel_json(init_step::ServerConnecting{owned}),
      R"({"phase":"server_connecting","connection":{"url":"u","username":"zuduvodazad","password":"p\"w","is_sidecar":true}})");
  EXPECT_EQ(to_channel_json(init_step::SqliteWaiting{}), R"({"phase":"sqlite_waiting"})");
  EXPECT_EQ(to_channel_json(init_step::Done{}), R"({"phase":"done"})");
}

TEST(StartupTypes, LoadingWindowCompleteIsNullOnly) {
  EXPECT_EQ(text<LoadingWindowComplete>("null"), "ok null");
  EXPECT_EQ(text<LoadingWindowComplete>(" \r\n null\t "), "ok null");
  EXPECT_EQ(text<LoadingWindowComplete>("{}"),
            "invalid type: map, expected unit struct LoadingWindowComplete at line 1 column 1");
  EXPECT_EQ(strip_position(text<LoadingWindowComplete>(R"("")")),
            "invalid type: string \"\", expected unit struct LoadingWindowComplete");
  EXPECT_EQ(strip_position(text<LoadingWindowComplete>("[]")),
            "invalid type: sequence, expected unit struct LoadingWindowComplete");
  EXPECT_EQ(wire::to_json(LoadingWindowComplete{}), "null");
}

TEST(StartupTypes, StatusAndNotices) {
  using startup_status::Phase;
  const startup_status::Status failed{.phase = Phase::Failed, .error = "Service failed", .can_retry = true};
  EXPECT_EQ(wire::to_json(failed),
            R"({"phase":"failed","error":"Service failed","canRetry":true,"workspace":null})");
  const startup_status::Status choosing{.phase = Phase::ChoosingWorkspace,
                                        .workspace = startup_status::Workspace{"w1", true}};
  EXPECT_EQ(
      wire::to_json(choosing),
      R"({"phase":"choosingWorkspace","error":null,"canRetry":false,"workspace":{"id":"w1","currentExists":true}})");
  std::string phases;
  for (Phase p : {Phase::ChoosingWorkspace, Phase::OpeningStorage, Phase::AwaitingKeychain,
                  Phase::StartingService, Phase::Ready, Phase::Failed, Phase::Closing, Phase::CloseFailed})
    phases += wire::to_json(p);
  EXPECT_EQ(
      phases,
      R"("choosingWorkspace""openingStorage""awaitingKeychain""startingService""ready""failed""closing""closeFailed")");

  EXPECT_EQ(wire::to_json(task_shutdown::ShutdownNotice{.generation = 4294967295u, .phase = "idle"}),
            R"({"id":null,"generation":4294967295,"phase":"idle"})");
  EXPECT_EQ(wire::to_json(task_shutdown::ShutdownNotice{.id = "q1", .generation = 2, .phase = "blocked"}),
            R"({"id":"q1","generation":2,"phase":"blocked"})");
  EXPECT_EQ(wire::to_json(service_recovery::RecoveryNotice{
                .revision = 3, .phase = "restarting", .attempt = 1, .limit = 5}),
            R"({"revision":3,"phase":"restarting","attempt":1,"limit":5,"reason":null})");
}

TEST(StartupTypes, SqliteMigrationProgressIsAdjacentlyTagged) {
  using cli::sqlite_migration::SqliteMigrationProgress;
  EXPECT_EQ(wire::to_json(SqliteMigrationProgress::in_progress(42)), R"({"type":"InProgress","value":42})");
  EXPECT_EQ(wire::to_json(SqliteMigrationProgress::done()), R"({"type":"Done"})");
  check_cases<SqliteMigrationProgress>({
      {R"({"type":"InProgress","value":42})", R"(ok {"type":"InProgress","value":42})"},
      {R"({"value":42,"type":"InProgress"})", R"(ok {"type":"InProgress","value":42})"},
      {R"({"type":"InProgress","value":0,"extra":[1]})", R"(ok {"type":"InProgress","value":0})"},
      {R"({"type":"InProgress"})", "missing field `value`"},
      {R"({"value":1})", "missing field `type`"},
      {R"({"type":"Done","value":null})", R"(ok {"type":"Done"})"},
      {R"({"type":"Done"})", R"(ok {"type":"Done"})"},
      {R"({"type":"Done","value":3})", "invalid type: integer `3`, expected unit"},
      {R"({"type":"InProgress","value":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"inProgress","value":1})", "unknown variant `inProgress`, expected `InProgress` or `Done`"},
      {R"(["InProgress",7])", R"(ok {"type":"InProgress","value":7})"},
      {R"(["Done"])", R"(ok {"type":"Done"})"},
      {"3", "invalid type: integer `3`, expected adjacently tagged enum SqliteMigrationProgress"},
  });
  // A repeated tag is refused in text; a parsed value has already kept the last one.
  EXPECT_EQ(strip_position(text<SqliteMigrationProgress>(R"({"type":"Done","type":"Done"})")),
            "duplicate field `type`");
}

TEST(ServerMarker, ReadyObject) {
  check_cases<cli::Ready>({
      {R"({"port":8080})", R"(ok {"port":8080})"},
      {R"({"port":8080,"pid":1})", "unknown field `pid`, expected `port`"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({})", "missing field `port`"},
      {R"({"port":null})", "invalid type: null, expected u16"},
      {R"([8080])", R"(ok {"port":8080})"},
      {R"([])", "invalid length 0, expected struct Ready with 1 element"},
  });
}

TEST(ServerMarker, ParseServerReadyLine) {
  struct Row {
    std::string_view line;
    std::string_view result;  // "none", a port, or the error
  };
  const Row rows[] = {
      {"listening on 4096", "none"},
      {"Brevaro:server-ready:{\"port\":1}", "none"},
      {"brevaro:server-ready:{\"port\":4096}", "4096"},
      {"brevaro:server-ready:{\"port\":65535} \r\n", "65535"},
      {"brevaro:server-ready:{\"port\":0}", "Sidecar server-ready port must be greater than zero"},
      {"brevaro:server-ready:", "Invalid sidecar server-ready message"},
      // White space may stand before the object; past it, the text must begin with "{".
      {"brevaro:server-ready: {\"port\":4096}", "4096"},
      {"brevaro:server-ready:\t\r {\"port\":4096}", "4096"},
      {"brevaro:server-ready:  [4096]", "Invalid sidecar server-ready message"},
      // Unicode white space passes the "{" check but is no JSON white space.
      {"brevaro:server-ready:\u3000{\"port\":4096}", "Invalid sidecar server-ready message"},
      {"brevaro:server-ready:[4096]", "Invalid sidecar server-ready message"},
      {"brevaro:server-ready:{\"port\":4096}x", "Invalid sidecar server-ready message"},
      {"brevaro:server-ready:{\"port\":4096,\"pid\":7}", "Invalid sidecar server-ready message"},
      {"brevaro:server-ready:{\"port\":4096,\"port\":4097}", "Invalid sidecar server-ready message"},
      {"brevaro:server-ready:{\"port\":\"4096\"}", "Invalid sidecar server-ready message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.line));
    auto r = cli::parse_server_ready(row.line);
    std::string got = !r ? r.error() : (*r ? std::to_string(**r) : "none");
    EXPECT_EQ(got, row.result);
  }
}

TEST(ServerConfigTypes, PrintedConfiguration) {
  struct Row {
    std::string_view text;
    std::string_view result;
  };
  const Row rows[] = {
      {R"({"server":{"hostname":"x","port":4096,"extra":true}})", R"({"hostname":"x","port":4096})"},
      {R"({"server":["x",4096]})", R"({"hostname":"x","port":4096})"},
      {R"({"server":[null,null]})", R"({"hostname":null,"port":null})"},
      {R"({"server":{}})", R"({"hostname":null,"port":null})"},
      {R"({"server":{"port":4294967295}})", R"({"hostname":null,"port":4294967295})"},
      {R"({"server":null})", "none"},
      {R"({})", "none"},
      {R"({"other":{"a":[1,2]},"server":null})", "none"},
      {R"({"server":["x"]})",
       "invalid length 1, expected struct ServerConfig with 2 elements at line 1 column 15"},
      {R"({"server":{"port":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"server":{"port":1,"port":2}})", "duplicate field `port` at line 1 column 27"},
      {R"({"server":null,"server":null})", "duplicate field `server` at line 1 column 24"},
      {R"({"server":"x"})", "invalid type: string \"x\", expected struct ServerConfig at line 1 column 13"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    auto r = server::read_printed_config(row.text);
    std::string got = !r ? r.error().message : (*r ? wire::to_json(**r) : "none");
    EXPECT_EQ(got, row.result);
  }
}

TEST(ServerConfigTypes, WslConfig) {
  check_cases<server::WslConfig>({
      {R"({"enabled":true,"x":1})", R"(ok {"enabled":true})"},
      {R"([true])", R"(ok {"enabled":true})"},
      {R"([])", "invalid length 0, expected struct WslConfig with 1 element"},
      {R"([true,false])", "invalid length 2, expected fewer elements in array"},
      {R"({})", "missing field `enabled`"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"("true")", "invalid type: string \"true\", expected struct WslConfig"},
      // As an argument the value was parsed first and kept the last repeat; text refuses it.
      {R"({"enabled":true,"enabled":false})", R"(ok {"enabled":false})", "duplicate field `enabled`"},
  });
  EXPECT_EQ(wire::to_json(server::WslConfig{}), R"({"enabled":false})");
}

TEST(PlatformChoices, UnitEnumerationForms) {
  check_values<WslPathMode>({
      {R"("windows")", R"(ok "windows")"},
      {R"({"linux":null})", R"(ok "linux")"},
      {R"({"windows":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"windows":null,"linux":null})", "invalid value: map, expected map with a single key"},
      {R"(7)", "invalid type: integer `7`, expected string or map"},
      {R"("Linux")", "unknown variant `Linux`, expected `windows` or `linux`"},
      {R"({"Linux":null})", "unknown variant `Linux`, expected `windows` or `linux`"},
  });
  check_values<std::optional<WslPathMode>>({{"null", "ok null"}});
  check_values<LinuxDisplayBackend>({
      {R"("wayland")", R"(ok "wayland")"},
      {R"("auto")", R"(ok "auto")"},
      {R"("x11")", "unknown variant `x11`, expected `wayland` or `auto`"},
  });
}

TEST(SshTypes, SshInputDecoding) {
  using ssh::policy::SshInput;
  const std::string all_none =
      R"(ok {"host":"h","user":null,"port":null,"remotePort":8080,"localPort":null,"configFile":null,"identityFile":null,"username":null,"password":null})";
  check_values<SshInput>({
      {R"({"host":"h","remotePort":8080})", all_none},
      {R"({"host":"h","remotePort":8080,"port":null})", all_none},
      {R"(["h",null,null,8080,null,null,null,null,null])", all_none},
      {R"({"host":"h"})", "missing field `remotePort`"},
      {R"({"remotePort":8080})", "missing field `host`"},
      {R"({"host":"h","remotePort":8080,"identity":"x"})",
       "unknown field `identity`, expected one of `host`, `user`, `port`, `remotePort`, `localPort`, "
       "`configFile`, "
       "`identityFile`, `username`, `password`"},
      {R"({"host":"h","remotePort":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","remotePort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","remotePort":80.0})", "invalid type: floating point `80.0`, expected u16"},
      {R"({"host":"h","remotePort":1e2})", "invalid type: floating point `100.0`, expected u16"},
      {R"({"host":null,"remotePort":1})", "invalid type: null, expected a string"},
      {R"(["h",null,null,8080,null,null,null,null])",
       "invalid length 8, expected struct SshInput with 9 elements"},
      {R"(["h",null,null,8080,null,null,null,null,null,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"("h")", "invalid type: string \"h\", expected struct SshInput"},
      {R"({"host":"h","user":"u","port":22,"remotePort":4096,"localPort":0,"configFile":"c","identityFile":"i","username":"a","password":"b"})",
       R"(ok {"host":"h","user":"u","port":22,"remotePort":4096,"localPort":0,"configFile":"c","identityFile":"i","username":"a","password":"b"})"},
  });
}

TEST(SshTypes, ConnectionEncoding) {
  using namespace ssh::policy;
  SshConnection c{.id = "t1",
                  .host = "h",
                  .user = "u",
                  .port = 22,
                  .remote_port = 4096,
                  .local_port = 50000,
                  .status = SshStatus::Ready,
                  .http = {.url = "http://127.0.0.1:50000"}};
  EXPECT_EQ(
      wire::to_json(c),
      R"({"id":"t1","host":"h","user":"u","port":22,"remotePort":4096,"localPort":50000,"configFile":null,"identityFile":null,"status":"ready","error":null,"http":{"url":"http://127.0.0.1:50000","username":null,"password":null}})");
  std::string statuses;
  for (auto s : {SshStatus::Connecting, SshStatus::Ready, SshStatus::Unavailable, SshStatus::Failed,
                 SshStatus::Stopped})
    statuses += wire::to_json(s);
  EXPECT_EQ(statuses, R"("connecting""ready""unavailable""failed""stopped")");
}

TEST(SshTypes, LoopbackDevelopmentOrigin) {
  struct Row {
    std::string_view dev, page;
    bool match;
  };
  const Row rows[] = {
      {"http://localhost:1420", "http://localhost:1420/", true},
      {"http://localhost:1420", "http://localhost:1420/a/b?q=1#frag", true},
      {"http://localhost:1420/x", "http://user:pw@localhost:1420/", true},
      {"http://localhost:1420", "http://127.0.0.1:1420/", false},
      {"http://localhost:1420", "http://localhost:1421/", false},
      {"http://localhost:1420", "https://localhost:1420/", false},
      {"http://LOCALHOST:80", "http://localhost/", true},
      {"https://127.0.0.1", "https://127.0.0.1:443/app", true},
      {"http://[::1]:5173", "http://[::1]:5173/", true},
      {"http://[0:0:0:0:0:0:0:1]:5173", "http://[::1]:5173/", true},
      {"http://127.0.0.2:1420", "http://127.0.0.2:1420/", false},
      {"http://0.0.0.0:1420", "http://0.0.0.0:1420/", false},
      {"http://192.168.1.5:1420", "http://192.168.1.5:1420/", false},
      {"http://localhost.:1420", "http://localhost.:1420/", false},
      {"zuduvodazad://localhost/", "zuduvodazad://localhost/", false},
      {"file://localhost/x", "file://localhost/x", false},
      {"http://localhost:1420", "zuduvodazad://localhost:1420/", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.dev) + " / " + std::string(row.page));
    auto dev = net::Url::parse(row.dev);
    auto page = net::Url::parse(row.page);
    ASSERT_TRUE(dev && page);
    EXPECT_EQ(ssh::policy::is_loopback_url(*page, *dev), row.match);
  }
}

}  // namespace
