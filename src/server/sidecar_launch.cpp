// Starting the local service: program path, command line, environment, containment and memory cap.

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "gateway/engine.hpp"
#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "server/sidecar_internal.hpp"

namespace cli {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string_view> kCleared = {
    "ZUDUVODAZAD_CONFIG",
    "ZUDUVODAZAD_PERMISSION",
    "ZUDUVODAZAD_TEST_MANAGED_CONFIG_DIR",
    "ZUDUVODAZAD_TEST_HOME",
    "ZUDUVODAZAD_MODELS_URL",
    "ZUDUVODAZAD_MODELS_PATH",
    "ZUDUVODAZAD_ENABLE_EXPERIMENTAL_MODELS",
    "BREVARO_GATEWAY_TOKEN",
    "BREVARO_AI_GATEWAY_BILLING",
    "BREVARO_CONSOLE_URL",
    "BREVARO_AI_GATEWAY_URL",
    "BREVARO_DEVICE_ID",
    "BREVARO_LYCEO_TASK_IDENTITY",
    "BREVARO_PROJECT_ID",
    "BREVARO_PROJECT_TOKEN",
    "BREVARO_API_KEY",
    "AI_GATEWAY_API_KEY",
    "VERCEL_OIDC_TOKEN",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "ZHIPU_API_KEY",
    "KIMI_API_KEY",
    "GITHUB_TOKEN",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_AUTH_TOKEN",
    "ZUDUVODAZAD_STORAGE_URL",
    "ZUDUVODAZAD_STORAGE_API_KEY",
    "FLY_APP_NAME",
    "BREVARO_PRIVATE_ROOT",
    "BREVARO_PRIVATE_ACCOUNT",
    "BREVARO_PRIVATE_REQUIRED",
    "BREVARO_PRIVATE_LEGACY_DESKTOP",
    "BREVARO_PRIVATE_LEGACY_IMPORT",
    "BREVARO_PRIVATE_LEGACY_LOGS",
    "BREVARO_PRIVATE_LEGACY_USER",
};

constexpr std::string_view kCodexNames[] = {"BREVARO_CODEX_PROXY_RESOLVER_URL",
                                            "BREVARO_CODEX_PROXY_RESOLVER_TOKEN", "BREVARO_CODEX_AUTH_PROXY",
                                            "BREVARO_CODEX_API_PROXY"};
constexpr std::string_view kFilteredNames[] = {"BREVARO_CONSOLE_URL", "BREVARO_AI_GATEWAY_URL"};

std::string two_uuids() {
  return base::uuid_v4() + base::uuid_v4();
}

// Path text with bytes that are not UTF-8 replaced.
std::string path_text(const fs::path& p) {
  return base::utf8_lossy(p.native());
}

void wipe_values(Pairs& pairs) {
  for (auto& pair : pairs)
    std::fill(pair.second.begin(), pair.second.end(), '\0');
}

// The launch copies the password and the tokens into plain strings only to hand them to the child;
// whichever way the launch ends, those copies are overwritten before their memory is freed.
struct WipeOnExit {
  std::function<void()> wipe;
  ~WipeOnExit() { wipe(); }
};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

const std::vector<std::string_view>& cleared_names() {
  return kCleared;
}

void clear_inherited_env(os::Environment& env) {
  for (auto name : kCleared)
    env.remove(name);
}

const std::string& native_gateway_secret() {
  static const std::string secret = two_uuids();
  return secret;
}

const std::string& native_task_secret() {
  static const std::string secret = two_uuids();
  return secret;
}

fs::path sidecar_program_path(const framework::AppHandle& app) {
  if (const auto settings = app.try_state<LaunchSettings>(); settings && settings->program)
    return *settings->program;
  auto dir = app.path().executable_dir();
  if (!dir)
    base::panic("Failed to get current binary");
  return *dir / program_name;
}

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  while (!text.empty()) {
    auto decoded = base::utf8_decode_one(text);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && base::is_unicode_white_space(decoded->code_point)) {
      if (!current.empty())
        out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (!current.empty())
    out.push_back(std::move(current));
  return out;
}

// The signed-in student's pairs (the gateway's 26, then the system-proxy resolver's address and the
// local token that opens it), taken under the session's lock from the session's own gateway handle.
// Without a signed-in student with a usable gateway the service is not started at all.
std::expected<Pairs, std::string> student_environment() {
  auto* globals = lyceo::session::globals();
  if (globals == nullptr)
    return base::fail(lyceo::session::unavailable_code);
  auto record = lyceo::session::lock_state(*globals);
  if (record->phase != lyceo::session::LyceoPhase::SignedIn || !record->gateway || !record->credential ||
      record->gateway->is_revoked())
    return base::fail(lyceo::session::signed_out_code);
  auto credential = lyceo::session::credential_if_signed_in(*record);
  if (!credential)
    return std::unexpected(std::move(credential.error()));
  const auto& gateway = *record->gateway;
  const base::Secret token = gateway.local_token();
  lyceo_gateway::engine::EngineInputs inputs;
  const WipeOnExit wipe_token{[&] { std::fill(inputs.token.begin(), inputs.token.end(), '\0'); }};
  inputs.proxy_v1_url = gateway.v1_url();
  inputs.token = std::string(token.expose());
  inputs.models = record->models;
  inputs.catalog = record->catalogue;
  if (record->default_model &&
      std::find(inputs.models.begin(), inputs.models.end(), *record->default_model) != inputs.models.end())
    inputs.default_model = record->default_model;
  inputs.image_models = record->images;
  inputs.latex_enabled = record->latex;
  inputs.citation_enabled = record->citation;
  Pairs pairs = lyceo_gateway::engine::sidecar_environment(inputs, credential->root);
  // Without the resolver route the token would open nothing, so it is not handed out for it either.
  auto resolver = gateway.system_proxy_url();
  pairs.emplace_back("BREVARO_CODEX_PROXY_RESOLVER_TOKEN",
                     resolver ? std::string(token.expose()) : std::string());
  pairs.emplace_back("BREVARO_CODEX_PROXY_RESOLVER_URL", resolver.value_or(std::string()));
  return pairs;
}

std::expected<std::uint64_t, std::string> engine_memory_cap(const LaunchSettings* settings) {
  auto total = settings && settings->total_memory ? settings->total_memory() : os::total_physical_memory();
  if (!total)
    return std::unexpected(std::move(total.error()));
  return os::memory_cap_for(*total);
}

std::expected<RunResult, std::string> run_cli(const framework::AppHandle& app, std::string_view arguments,
                                              const Pairs& caller_pairs,
                                              std::optional<base::Secret> gateway_token) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr)
    base::panic("the local service must be launched from a thread of the async runtime");
  const auto settings = app.try_state<LaunchSettings>();

  auto local_data = app.path().app_local_data_dir();
  if (!local_data)
    base::panic("Failed to resolve app local data dir");

  // The launch list: a later pair for the same name wins when they are applied in order.
  Pairs list;
  const WipeOnExit wipe_list{[&] { wipe_values(list); }};
  list.emplace_back("BREVARO_NATIVE_GATEWAY_SECRET", native_gateway_secret());
  list.emplace_back("ZUDUVODAZAD_EXPERIMENTAL_ICON_DISCOVERY", "true");
  list.emplace_back("ZUDUVODAZAD_EXPERIMENTAL_FILEWATCHER", "true");
  list.emplace_back("ZUDUVODAZAD_CLIENT", "desktop");
  list.emplace_back("XDG_STATE_HOME", path_text(*local_data));
  list.emplace_back("BREVARO_LOCAL_MODE", "true");
  list.emplace_back("BREVARO_PARENT_PID", std::to_string(::getpid()));
  list.emplace_back("BREVARO_NATIVE_TASK_SECRET", native_task_secret());
  os::Environment env =
      settings && settings->base_environment ? *settings->base_environment : os::Environment::inherit();
  const WipeOnExit wipe_env{[&] { env.wipe_values(); }};
  for (std::string_view name : {"NO_PROXY", "no_proxy"})
    if (auto value = env.get(name); value && !value->empty())
      list.emplace_back(std::string(name), std::string(*value));
  if (gateway_token) {
    list.emplace_back("BREVARO_GATEWAY_TOKEN", std::string(gateway_token->expose()));
    list.emplace_back("BREVARO_AI_GATEWAY_BILLING", "trusted");
  }
  for (const auto& pair : caller_pairs)
    list.push_back(pair);
  auto student = student_environment();
  if (!student)
    return std::unexpected(std::move(student.error()));
  for (auto& pair : *student)
    list.push_back(std::move(pair));
  std::erase_if(list, [](const auto& pair) {
    return pair.first == kFilteredNames[0] || pair.first == kFilteredNames[1];
  });

  os::SpawnOptions options;
  const WipeOnExit wipe_options{[&] { options.environment.wipe_values(); }};
  options.program = sidecar_program_path(app);
  options.args = split_arguments(arguments);

  for (auto name : kCodexNames)
    env.remove(name);
  for (auto& [name, value] : list)
    env.set(name, value);
  for (auto name : kFilteredNames)
    env.remove(name);
  fs::path resources;
  if (settings && settings->resource_dir) {
    resources = *settings->resource_dir;
  } else {
    auto dir = app.path().resource_dir();
    if (!dir)
      return std::unexpected("Failed to resolve app resources: " + dir.error());
    resources = *dir;
  }
  const fs::path runtime_dir = resources / "runtime" / "windows-x86_64";
  const fs::path descriptor = runtime_dir / "runtime-seed.json";
  const fs::path archive = runtime_dir / "runtime-seed.zip";
  for (const auto& required : {descriptor, archive})
    if (!is_file(required))
      return std::unexpected("Managed Windows runtime resource is missing: " + path_text(required));
  env.set("BREVARO_AGENT_RUNTIME_DESCRIPTOR", path_text(descriptor));
  env.set("BREVARO_AGENT_RUNTIME_ARCHIVE", path_text(archive));
  env.set("BREVARO_AGENT_RUNTIME_ROOT", path_text(*local_data / "agent-runtime"));
  env.remove("BREVARO_LYCEO_TASK_IDENTITY");
  clear_inherited_env(env);
  auto credential = lyceo::session::credential();
  if (!credential)
    return std::unexpected(std::move(credential.error()));
  env.set("BREVARO_LYCEO_TASK_IDENTITY", credential->task_identity);
  options.environment = std::move(env);
  options.pipe_output = true;

  // The engine and everything it starts share one memory cap, where the system lets us set one.
  auto cap = engine_memory_cap(settings.get());
  if (cap)
    options.memory_limit = *cap;
  if (settings && settings->cgroup_parent)
    options.cgroup_parent = settings->cgroup_parent;

  auto spawned = os::spawn(options);
  if (!spawned)
    return std::unexpected(std::move(spawned.error()));
  auto child = std::make_shared<os::Child>(std::move(*spawned));
  if (!cap) {
    LOG_WARN_WITH(kTarget, logging::fields("error", cap.error()),
                  "Engine memory cap not set; running without it");
  } else if (!child->containment().memory_capped) {
    LOG_WARN_WITH(kTarget, logging::fields("error", child->containment().memory_error),
                  "Engine memory cap not set; running without it");
  } else {
    const auto& held = child->containment();
    const std::string_view by = held.user_scope      ? "user scope"
                                : held.memory_cgroup ? "cgroup v1"
                                                     : "cgroup v2";
    LOG_INFO_WITH(kTarget, logging::fields("limit", *cap, "by", std::string(by)),
                  "Engine and its child processes capped at this many bytes");
  }

  auto output = runtime::channel<SidecarEvent>(output_channel_capacity);
  auto stop = runtime::channel<server::Unit>(1);
  server::Lifecycle lifecycle = server::make_lifecycle();

  std::vector<std::unique_ptr<detail::Relay>> readers;
  readers.push_back(
      std::make_unique<detail::Relay>(*rt, child->take_stdout(), detail::Relay::Stream::out, output.sender));
  readers.push_back(
      std::make_unique<detail::Relay>(*rt, child->take_stderr(), detail::Relay::Stream::err, output.sender));

  RunResult result{
      app, std::move(output.receiver),
      server::OwnedService{std::nullopt, static_cast<std::uint32_t>(child->pid()), stop.sender, lifecycle}};
  runtime::spawn(*rt, detail::watch_child_lifecycle(std::move(child), lifecycle, std::move(stop.receiver),
                                                    std::move(output.sender), std::move(readers)));
  return result;
}

std::expected<SpawnResult, std::string> spawn_sidecar(const framework::AppHandle& app, std::string_view host,
                                                      std::uint16_t port, std::string_view password,
                                                      std::optional<base::Secret> gateway_token,
                                                      std::string_view binding_key) {
  LOG_INFO_WITH(kTarget, logging::fields("port", port), "Spawning sidecar");
  const std::string arguments =
      fmt::format("--print-logs --log-level WARN serve --hostname {} --port {}", host, port);
  Pairs caller{{"ZUDUVODAZAD_SERVER_USERNAME", std::string(service_username)},
               {"ZUDUVODAZAD_SERVER_PASSWORD", std::string(password)}};
  auto ran = run_cli(app, arguments, caller, std::move(gateway_token));
  wipe_values(caller);
  if (!ran)
    return std::unexpected("Cannot start the local service: " + ran.error());
  auto port_channel = runtime::oneshot<PortOutcome>();
  auto exit_channel = runtime::oneshot<Terminated>();
  runtime::Runtime* rt = runtime::Runtime::current();
  runtime::spawn(*rt, consume_sidecar_output(app, std::move(ran->output), std::move(port_channel.sender),
                                             std::move(exit_channel.sender)));
  SpawnResult result{std::move(ran->record), std::move(port_channel.receiver),
                     std::move(exit_channel.receiver)};
  result.record.owner = std::string(binding_key);
  return result;
}

}  // namespace cli
