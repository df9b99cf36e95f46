// The local service launched for real (the stand-in program): its command line and environment, the
// bound port, readiness, the failures of each step, ownership and the tree kill.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>

#include "base/result.hpp"
#include "gateway/engine.hpp"
#include "gateway/proxy_server.hpp"
#include "logging/logging.hpp"
#include "support/server_rig.hpp"

namespace srvtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::expected<server::AccountSpawn, std::string> spawn_now(Rig& rig, std::uint16_t port = 0,
                                                           std::string password = "0123-password") {
  auto joined =
      runtime::block_on(rig.rt(), runtime::spawn_blocking(rig.rt(), [&] {
                          return server::spawn_sidecar_for_account(rig.handle, "127.0.0.1", port, password);
                        }));
  if (!joined)
    return std::unexpected("join: " + joined.error().message);
  if (!*joined)
    return std::unexpected("join: " + joined->error().message);
  return std::move(**joined);
}

cli::PortOutcome await_port(Rig& rig, cli::SpawnResult& spawn) {
  auto got = runtime::block_on(rig.rt(), spawn.port.recv());
  if (!got || !*got)
    return base::fail("closed");
  return **got;
}

std::map<std::string, std::string> env_of(const json::object& start) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : start.at("env").as_object())
    out[std::string(name)] = std::string(value.as_string());
  return out;
}

TEST(Launch, ExactCommandLineAndEnvironment) {
  Rig rig({.inherited = {{"OPENAI_API_KEY", "leak"},
                         {"ANTHROPIC_AUTH_TOKEN", "leak"},
                         {"BREVARO_PRIVATE_ROOT", "/leak"},
                         {"BREVARO_CODEX_API_PROXY", "leak"},
                         {"BREVARO_CONSOLE_URL", "leak"},
                         {"BREVARO_LYCEO_TASK_IDENTITY", "stale"},
                         {"NO_PROXY", ""},
                         {"no_proxy", "127.0.0.1,localhost"},
                         {"BREVARO_DRIVER_SOCKET", "/leak/driver.sock"},
                         {"KEEP_ME", "kept"}}});
  auto spawned = spawn_now(rig, 0, "pw-36");
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(await_port(rig, spawned->spawn));
  auto starts = rig.records("start");
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv;
  for (const auto& a : starts[0].at("argv").as_array())
    argv.emplace_back(a.as_string());
  EXPECT_EQ(argv, (std::vector<std::string>{"--print-logs", "--log-level", "WARN", "serve", "--hostname",
                                            "127.0.0.1", "--port", "0"}));

  auto env = env_of(starts[0]);
  for (auto name : cli::cleared_names())
    if (name != "BREVARO_LYCEO_TASK_IDENTITY")  // cleared, then set from the credential
      EXPECT_FALSE(env.contains(std::string(name))) << name;
  EXPECT_EQ(cli::cleared_names().size(), 36u);
  EXPECT_FALSE(env.contains("BREVARO_CODEX_API_PROXY"));
  EXPECT_FALSE(env.contains("BREVARO_DRIVER_SOCKET")) << "the service could drive the shell as any page";
  EXPECT_EQ(env["KEEP_ME"], "kept");
  EXPECT_EQ(env["NO_PROXY"], "");  // inherited, not copied by the list
  EXPECT_EQ(env["no_proxy"], "127.0.0.1,localhost");
  EXPECT_EQ(env["ZUDUVODAZAD_SERVER_USERNAME"], "zuduvodazad");
  EXPECT_EQ(env["ZUDUVODAZAD_SERVER_PASSWORD"], "pw-36");
  EXPECT_EQ(env["ZUDUVODAZAD_CLIENT"], "desktop");
  EXPECT_EQ(env["ZUDUVODAZAD_EXPERIMENTAL_ICON_DISCOVERY"], "true");
  EXPECT_EQ(env["ZUDUVODAZAD_EXPERIMENTAL_FILEWATCHER"], "true");
  EXPECT_EQ(env["BREVARO_LOCAL_MODE"], "true");
  EXPECT_EQ(env["BREVARO_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["BREVARO_NATIVE_GATEWAY_SECRET"], cli::native_gateway_secret());
  EXPECT_EQ(env["BREVARO_NATIVE_TASK_SECRET"], cli::native_task_secret());
  EXPECT_EQ(cli::native_gateway_secret().size(), 72u);
  EXPECT_NE(cli::native_gateway_secret(), cli::native_task_secret());
  // The student's pairs come last and win: XDG_STATE_HOME is the student root's, not the app's.
  auto credential = lyceo::session::credential();
  ASSERT_TRUE(credential);
  EXPECT_EQ(env["XDG_STATE_HOME"], (credential->root / "state").string());
  EXPECT_EQ(env["BREVARO_LYCEO_TASK_IDENTITY"], credential->task_identity);
  EXPECT_EQ(env["BREVARO_CODEX_PROXY_RESOLVER_TOKEN"], "gateway-local-token");
  EXPECT_EQ(env["BREVARO_CODEX_PROXY_RESOLVER_URL"], "http://127.0.0.1:4321/internal/system-proxy");
  EXPECT_EQ(env["ZUDUVODAZAD_PROVIDER_LABEL"], "lyceo=KelMora");
  EXPECT_THAT(env["ZUDUVODAZAD_CONFIG_CONTENT"], HasSubstr("\"model\":\"lyceo/kelmora/vanto-1.0\""));
  EXPECT_EQ(env["BREVARO_AGENT_RUNTIME_DESCRIPTOR"],
            (rig.dir() / "res/runtime/windows-x86_64/runtime-seed.json").string());
  EXPECT_EQ(env["BREVARO_AGENT_RUNTIME_ARCHIVE"],
            (rig.dir() / "res/runtime/windows-x86_64/runtime-seed.zip").string());
  EXPECT_THAT(env["BREVARO_AGENT_RUNTIME_ROOT"], HasSubstr("agent-runtime"));

  // Recorded as owned by the current binding.
  const auto state = rig.handle.try_state<server::ServerState>();
  auto owned = state->owned->lock();
  ASSERT_TRUE(owned && **owned);
  EXPECT_EQ((**owned)->owner, spawned->binding_key);
  EXPECT_TRUE(server::same_child(***owned, spawned->spawn.record.lifecycle));
}

// The student's pairs come from the session's own gateway: a proxy started for real, whose port and
// local token the service is given, with the resolver's address only when the proxy serves that route.
TEST(Launch, TheServiceGetsTheStudentsEnvironmentFromTheRunningProxy) {
  for (const bool resolver : {true, false}) {
    SCOPED_TRACE(resolver ? "with the system-proxy route" : "without it");
    Rig rig({.sign_in = false, .register_server = false});
    lyceo_gateway::proxy::ProxyConfig config;
    config.gateway_url = "https://gateway.test";
    if (resolver)
      config.system_proxy = [](net::Url) -> runtime::Task<lyceo_gateway::proxy::ResolveResult> {
        co_return std::nullopt;
      };
    lyceo_gateway::DesktopCredential first;
    first.key = base::Secret("gateway-key");
    first.expires_at = std::chrono::system_clock::now() + 1h;
    first.session_expires_at = first.expires_at;
    auto gateway = lyceo_gateway::proxy::start(rig.rt(), std::move(config), std::move(first));
    ASSERT_TRUE(gateway) << gateway.error();

    lyceo_gateway::engine::EngineInputs inputs;
    inputs.proxy_v1_url = gateway->v1_url();
    inputs.token = std::string(gateway->local_token().expose());
    inputs.models = {"anthropic/claude-y", "kelmora/vanto-1.0"};
    inputs.catalog = {
        {"anthropic/claude-y", {"Claude Y", 200000, 64000, true, true, false, lyceo_gateway::Api::messages}}};
    inputs.default_model = "anthropic/claude-y";
    inputs.image_models = lyceo_gateway::ImageModels{"image/gen", "image/edit"};
    inputs.latex_enabled = true;
    lyceo::session::testing::SignedInStudent student;
    student.user_id = "student-7";
    student.username = "ada";
    student.models = inputs.models;
    student.catalogue = inputs.catalog;
    student.default_model = inputs.default_model;
    student.images = inputs.image_models;
    student.latex = true;
    student.expires_at = std::chrono::system_clock::now() + 1h;
    student.session_token = base::Secret("session-token");
    auto installed = lyceo::session::testing::install_signed_in(rig.handle, std::move(student), *gateway);
    ASSERT_TRUE(installed) << installed.error();
    rig.register_server();

    auto spawned = spawn_now(rig);
    ASSERT_TRUE(spawned) << spawned.error();
    ASSERT_TRUE(await_port(rig, spawned->spawn));
    auto starts = rig.records("start");
    ASSERT_EQ(starts.size(), 1u);
    auto env = env_of(starts[0]);

    const auto credential = lyceo::session::credential();
    ASSERT_TRUE(credential);
    // The student's folder is named by the hash of the user id.
    EXPECT_EQ(credential->root.filename(), "aae3138153e36422ad726ab7e89cbbca");
    EXPECT_EQ(credential->root.parent_path().filename(), "students");
    for (const auto& [name, value] : lyceo_gateway::engine::sidecar_environment(inputs, credential->root))
      EXPECT_EQ(env[name], value) << name;
    const std::string base = "http://127.0.0.1:" + std::to_string(gateway->port());
    EXPECT_EQ(inputs.token.size(), 43u);
    EXPECT_EQ(env["ZUDUVODAZAD_LATEX_SERVICE_URL"], base + "/latex");
    EXPECT_EQ(env["ZUDUVODAZAD_LATEX_SERVICE_TOKEN"], inputs.token);
    const auto doc = json::parse(env["ZUDUVODAZAD_CONFIG_CONTENT"]);
    EXPECT_EQ(doc.at("provider").at("lyceo").at("options").at("baseURL"), json::value(base + "/v1"));
    EXPECT_EQ(doc.at("provider").at("lyceo").at("options").at("apiKey"), json::value(inputs.token));
    EXPECT_EQ(doc.at("model"), "lyceo/anthropic/claude-y");
    ASSERT_TRUE(env.contains("BREVARO_CODEX_PROXY_RESOLVER_TOKEN"));
    ASSERT_TRUE(env.contains("BREVARO_CODEX_PROXY_RESOLVER_URL"));
    EXPECT_EQ(env["BREVARO_CODEX_PROXY_RESOLVER_TOKEN"], resolver ? inputs.token : "");
    EXPECT_EQ(env["BREVARO_CODEX_PROXY_RESOLVER_URL"], resolver ? base + "/internal/system-proxy" : "");
    for (const auto& [name, value] : env)
      EXPECT_EQ(value.find("gateway-key"), std::string::npos) << name << " carries the gateway key";

    // The proxy goes with this test's runtime, not with the session record of the next one.
    auto record = lyceo::session::lock_state(*lyceo::session::globals());
    lyceo::session::reset_signed_out(*record, std::nullopt, false);
    record->gateway.reset();
  }
}

TEST(Launch, SignedOutStudentFailsBeforeAnyProcess) {
  // The account state outlives a test in this process, so each case sets both gates itself: without
  // a bound account the account gate refuses; with one, a signed-out student is refused by the launch.
  struct Case {
    const char* name;
    bool account_bound;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"no account", false, std::string(server::sign_in_first_text)},
           {"account bound, student signed out", true, "Cannot start the local service: LYCEO_SIGNED_OUT"},
       }) {
    SCOPED_TRACE(c.name);
    desktop_account::testing::reset_account_state();
    Rig rig({.sign_in = c.account_bound});
    if (c.account_bound) {
      auto record = lyceo::session::lock_state(*lyceo::session::globals());
      lyceo::session::reset_signed_out(*record, std::nullopt, false);
    }
    ASSERT_EQ(desktop_account::current_binding().value().has_value(), c.account_bound);
    auto spawned = spawn_now(rig);
    if (spawned.has_value())
      FAIL() << "launched while signed out";
    EXPECT_EQ(spawned.error(), c.error);
    EXPECT_FALSE(fs::exists(rig.record_path()));
    EXPECT_EQ(rig.handle.try_state<server::ServerState>()->owned->lock().value()->has_value(), false);
  }
}

TEST(Launch, MissingRuntimeArchiveFails) {
  Rig rig;
  fs::remove(rig.dir() / "res/runtime/windows-x86_64/runtime-seed.zip");
  auto spawned = spawn_now(rig);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "Cannot start the local service: Managed Windows runtime resource is missing: " +
                                 (rig.dir() / "res/runtime/windows-x86_64/runtime-seed.zip").string());
  EXPECT_FALSE(fs::exists(rig.record_path()));
}

TEST(Launch, QuitInProgressRefusesTheSpawn) {
  Rig rig;
  rig.set_shutdown_phase(task_shutdown::ShutdownPhase::Preparing);
  auto run = rig.run_setup();
  ASSERT_FALSE(run.task);
  EXPECT_EQ(run.task.error(), server::could_not_start_text);
  ASSERT_TRUE(rig.shared_result.try_get());
  EXPECT_THAT(
      (*rig.shared_result.try_get())->error(),
      StartsWith(
          "The Brevaro service did not start (The local service cannot start while signing out). Logs:\n"));
  EXPECT_FALSE(fs::exists(rig.record_path()));
}

TEST(Setup, PublishesTheConnectionAndBecomesReady) {
  logging::ScopedCapture capture;
  // Before the rig, so that they outlive the listener's last event even when the test stops early.
  std::vector<std::string> progress;
  std::mutex m;
  Rig rig(
      {.scenario =
           R"({"migration":[{"value":"42"},{"value":" 7 ","stream":"err"},{"value":"done","delayMs":200},{"value":"50"}]})"});
  rig.handle.listen(std::string(cli::sqlite_migration::event_name), [&](const framework::Event& e) {
    std::lock_guard lock(m);
    progress.push_back(json::serialize(e.payload));
  });
  auto run = rig.run_setup();
  ASSERT_TRUE(run.task) << run.task.error() << "\n" << (run.connection ? "" : "no connection");
  ASSERT_TRUE(run.connection && *run.connection);
  const ServerReadyData& ready = **run.connection;
  EXPECT_THAT(ready.url, StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(ready.username, "zuduvodazad");
  ASSERT_TRUE(ready.password);
  EXPECT_EQ(ready.password->size(), 36u);
  EXPECT_TRUE(ready.is_sidecar);

  ASSERT_FALSE(run.steps.empty());
  auto* connecting = std::get_if<init_step::ServerConnecting>(&run.steps.back());
  ASSERT_NE(connecting, nullptr);
  EXPECT_EQ(connecting->connection.url, ready.url);
  EXPECT_EQ(connecting->connection.password, ready.password);

  // Every probe carried the password; the first came one interval after the start.
  auto requests = rig.records("request");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests)
    EXPECT_EQ(r.at("auth").as_string(), "ok");
  EXPECT_TRUE(
      capture.contains(logging::Level::info, "verizorodar_uva::cli", "Sidecar published its bound port"));
  EXPECT_TRUE(capture.contains(logging::Level::info, "verizorodar_uva", "Loading task finished"));

  ASSERT_TRUE(fwtest::eventually([&] {
    std::lock_guard lock(m);
    return progress.size() >= 3;
  }));
  std::lock_guard lock(m);
  // The two pipes keep no order between them; "done" came last, after a pause.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(progress.begin(), progress.begin() + 2),
              ::testing::UnorderedElementsAre(R"({"type":"InProgress","value":42})",
                                              R"({"type":"InProgress","value":7})"));
  EXPECT_EQ(progress[2], R"({"type":"Done"})");
  // Progress lines are not logged until the migration is done; the later one is an ordinary line.
  EXPECT_FALSE(capture.contains(logging::Level::info, "verizorodar_uva::cli", "sqlite-migration:42"));
  EXPECT_TRUE(capture.contains(logging::Level::info, "verizorodar_uva::cli", "sqlite-migration:50"));
}

TEST(Setup, DeadlineDependsOnTheDatabaseState) {
  // A start that takes 2.5 s misses the normal limit (1.5 s here) but fits the first-start limit.
  {
    Rig rig({.scenario = R"({"startDelayMs":2500})", .start_limit = 1500ms});
    auto run = rig.run_setup(false);
    ASSERT_TRUE(rig.shared_result.try_get() && *rig.shared_result.try_get());
    EXPECT_THAT((*rig.shared_result.try_get())->error(),
                StartsWith("The Brevaro service did not start (Local service did not publish its bound port "
                           "before the startup deadline). Logs:\n"));
    EXPECT_EQ(run.task.error(), server::could_not_start_text);
  }
  {
    Rig rig({.scenario = R"({"startDelayMs":2500})", .start_limit = 1500ms});
    auto run = rig.run_setup(true);
    EXPECT_TRUE(run.task) << (run.task ? "" : (*rig.shared_result.try_get())->error());
  }
  const server::StartupLimits defaults;
  EXPECT_EQ(server::startup_limit(false, false, defaults), std::chrono::seconds(30));
  EXPECT_EQ(server::startup_limit(false, true, defaults), std::chrono::seconds(180));
  EXPECT_EQ(server::startup_limit(true, true, defaults), std::chrono::seconds(7200));
  EXPECT_EQ(server::startup_limit(true, false, defaults), std::chrono::seconds(7200));
}

struct FailureCase {
  const char* scenario;
  const char* error;  // the text inside "The Brevaro service did not start (...)"
  // A failure that does not wait for the deadline keeps the rig's, far beyond it, so that a slow
  // start cannot turn it into a timeout; one that is the deadline gets a short one.
  std::chrono::milliseconds start_limit = RigOptions{}.start_limit;
};

class SetupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SetupFailure, ReportsTheCause) {
  Rig rig({.scenario = GetParam().scenario, .start_limit = GetParam().start_limit});
  auto run = rig.run_setup();
  ASSERT_FALSE(run.task);
  EXPECT_EQ(run.task.error(), server::could_not_start_text);
  auto outcome = rig.shared_result.try_get();
  ASSERT_TRUE(outcome && *outcome && !**outcome);
  EXPECT_THAT((*outcome)->error(), StartsWith(std::string("The Brevaro service did not start (") +
                                              GetParam().error + "). Logs:\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        FailureCase{R"({"exitBeforeMarker":{"code":2}})",
                    "Sidecar terminated before publishing its bound port (code=Some(2) signal=None)"},
        FailureCase{R"({"marker":"raw:{\"port\": 0}"})",
                    "Sidecar server-ready port must be greater than zero"},
        FailureCase{R"({"marker":"raw:[8080]"})", "Invalid sidecar server-ready message"},
        FailureCase{R"({"marker":"stderr"})",
                    "Local service did not publish its bound port before the startup deadline", 1500ms},
        FailureCase{R"({"health":{"status":503}})", "Health check timed out", 1500ms},
        FailureCase{R"({"health":{"status":503},"exitAfterMs":{"ms":400,"code":3}})",
                    "Sidecar terminated before becoming healthy (code=Some(3) signal=None)"}));

TEST(Setup, LineThatIsNotUtf8DoesNotStopTheReader) {
  // Bytes that are not UTF-8 before the marker: the reader goes on, the marker is still seen.
  Rig rig({.scenario = R"({"preLines":[{"stream":"out","hex":"ff fe 41"},{"stream":"err","hex":"c3"}]})"});
  auto run = rig.run_setup();
  EXPECT_TRUE(run.task) << (run.task ? "" : (*rig.shared_result.try_get())->error());
}

// A loopback listener of the test itself, on an ephemeral port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

std::uint16_t free_port() {
  return Listener().port;
}

// ZUDUVODAZAD_PORT for the length of one test.
struct FixedPort {
  explicit FixedPort(std::uint16_t port) {
    ::setenv("ZUDUVODAZAD_PORT", ("+" + std::to_string(port)).c_str(), 1);
  }
  ~FixedPort() { ::unsetenv("ZUDUVODAZAD_PORT"); }
};

TEST(Setup, FixedPortIsUsedAsAskedFor) {
  const std::uint16_t port = free_port();
  Rig rig;
  std::optional<FixedPort> fixed(port);
  auto run = rig.run_setup();
  fixed.reset();
  ASSERT_TRUE(run.task) << (*rig.shared_result.try_get())->error();
  EXPECT_EQ((*run.connection)->url, "http://127.0.0.1:" + std::to_string(port));
  auto starts = rig.records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].at("argv").as_array().back().as_string(), std::to_string(port));
}

TEST(Setup, FixedPortServiceNeedNotPrintTheMarker) {
  const std::uint16_t port = free_port();
  Rig rig({.scenario = R"({"marker":"none"})"});
  std::optional<FixedPort> fixed(port);
  auto run = rig.run_setup();
  fixed.reset();
  ASSERT_TRUE(run.task) << (*rig.shared_result.try_get())->error();
  EXPECT_EQ((*run.connection)->url, "http://127.0.0.1:" + std::to_string(port));
  auto requests = rig.records("request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().at("auth"), "ok");
}

TEST(Setup, FixedPortHeldByAnotherProcessGetsNoCredentials) {
  Listener intruder;  // answers nothing, but would see whatever is sent to it
  Rig rig({.scenario = R"({"marker":"none"})"});
  std::optional<FixedPort> fixed(intruder.port);
  auto run = rig.run_setup();
  fixed.reset();
  ASSERT_FALSE(run.task);
  auto outcome = rig.shared_result.try_get();
  ASSERT_TRUE(outcome && *outcome && !**outcome);
  EXPECT_THAT((*outcome)->error(),
              StartsWith("The Brevaro service did not start (Port " + std::to_string(intruder.port) +
                         " is held by a process other than the local service; its credentials were not "
                         "sent). Logs:\n"));
  pollfd pending{intruder.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a probe reached the intruder";
}

TEST(Ownership, ReplacedRecordBeforeReadyStopsTheService) {
  Rig rig({.scenario = R"({"health":{"okAfterMs":800}})"});
  std::thread replacer([&] {
    // Once the readiness wait probes, the endpoint has been published; then another spawn takes over.
    ASSERT_TRUE(fwtest::eventually([&] { return !rig.records("request").empty(); }));
    auto stop = runtime::channel<server::Unit>(1);
    rig.handle.try_state<server::ServerState>()->replace_sidecar(
        server::OwnedService{std::string("someone:1"), 1, stop.sender, server::make_lifecycle()});
  });
  auto run = rig.run_setup();
  replacer.join();
  ASSERT_FALSE(run.task);
  EXPECT_EQ((*rig.shared_result.try_get())->error(), server::changed_before_ready_text);
  // The service was asked to stop (and the watcher reaped it).
  auto starts = rig.records("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto pid = static_cast<pid_t>(starts[0].at("pid").to_number<std::int64_t>());
  EXPECT_TRUE(fwtest::eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(Ownership, StopRequestEndsTheWholeTree) {
  Rig rig({.scenario = R"({"spawnGrandchildren":2,"grandchildSetsid":true,"ignoreSigterm":true})"});
  auto spawned = spawn_now(rig);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(await_port(rig, spawned->spawn));
  ASSERT_TRUE(fwtest::eventually([&] { return rig.records("sleeper").size() == 2; }));
  std::vector<pid_t> pids;
  for (const auto& s : rig.records("sleeper"))
    pids.push_back(static_cast<pid_t>(s.at("pid").to_number<std::int64_t>()));

  EXPECT_TRUE(server::request_child_kill(spawned->spawn.record));
  // The stop channel holds one request: a second one is refused while the first waits, and only
  // goes through when the watcher has already taken the first. On a busy machine the watcher may
  // even have ended the tree and closed the channel before the second request is made.
  auto second = server::request_child_kill(spawned->spawn.record);
  if (!second)
    EXPECT_TRUE(second.error() == "no available capacity" || second.error() == "channel closed")
        << second.error();
  auto exit = runtime::block_on(rig.rt(), spawned->spawn.exit.recv());
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->signal, SIGKILL);
  EXPECT_FALSE((*exit)->code);
  EXPECT_TRUE(server::owned_service_exited(spawned->spawn.record));
  for (pid_t pid : pids)
    EXPECT_TRUE(fwtest::eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
  // Once the watcher is gone, a stop request has nowhere to go.
  EXPECT_TRUE(fwtest::eventually([&] {
    auto r = server::request_child_kill(spawned->spawn.record);
    return !r && r.error() == "channel closed";
  }));
  auto mine = spawned->spawn.record;
  EXPECT_EQ(server::require_owned_service(mine, spawned->binding_key).error(), server::not_owned_text);
}

TEST(Ownership, FailedExitCheckMarksTheServiceExited) {
  // Someone else reaps our child: the watcher's exit check fails, and the record must not read as
  // running for ever.
  Rig rig({.scenario = R"({"exitAfterMs":{"ms":300,"code":0}})"});
  auto spawned = spawn_now(rig);
  ASSERT_TRUE(spawned) << spawned.error();
  ASSERT_TRUE(await_port(rig, spawned->spawn));
  const pid_t pid = static_cast<pid_t>(*spawned->spawn.record.pid);
  int status = 0;
  {
    // The watcher checks the exit under the lifecycle lock: holding it while we reap keeps the
    // watcher from seeing the exit first.
    auto held = spawned->spawn.record.lifecycle->lock();
    ASSERT_TRUE(held);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // No termination report: the exit channel closes without one.
  auto exit = runtime::block_on(rig.rt(), spawned->spawn.exit.recv());
  ASSERT_TRUE(exit);
  EXPECT_FALSE(*exit);
  EXPECT_TRUE(server::owned_service_exited(spawned->spawn.record));
}

}  // namespace
}  // namespace srvtest
