// The model connection's commands.

#include "recovery/connection_commands.hpp"

#include <utility>

#include "account/commands.hpp"
#include "account/private_storage.hpp"
#include "base/result.hpp"
#include "ipc/command_table.hpp"
#include "logging/logging.hpp"
#include "recovery/commands.hpp"
#include "recovery/gateway_auth.hpp"
#include "recovery/gateway_watch.hpp"
#include "recovery/service_enable.hpp"
#include "runtime/time_source.hpp"

namespace gateway_recovery {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::gateway_recovery";

std::string trimmed(std::string_view url) {
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return std::string(url);
}

// The front end sees only the codes; every sentence of the layers below is "unavailable".
std::string front_end_code(std::string error) {
  if (error.size() >= code_prefix.size() && error.starts_with(code_prefix))
    return error;
  return std::string(unavailable_code);
}

}  // namespace

runtime::Task<std::expected<ConnectionRecovery, std::string>> recover_model_connection(
    framework::AppHandle app, framework::Webview webview, std::string expected_url) {
  using R = std::expected<ConnectionRecovery, std::string>;
  if (!desktop_account::require_workbench(webview))
    co_return R(std::unexpect, std::string(unavailable_code));
  std::optional<Ticket> ticket;
  {
    const auto recovery = app.try_state<Recovery>();
    if (recovery == nullptr)
      co_return R(std::unexpect, std::string(unavailable_code));
    auto held = recovery->fields.lock();
    if (!held)
      co_return R(std::unexpect, std::string(unavailable_code));
    ticket = current_ticket(**held);
  }
  if (!ticket || trimmed(expected_url) != trimmed(ticket->url))
    co_return R(std::unexpect, std::string(unavailable_code));

  auto time = runtime::default_time();
  const auto deadline = time->steady_now() + manual_recovery_limit;
  LOG_INFO_WITH(kTarget,
                logging::fields("generation", std::to_string(ticket->generation), "phase", "started"),
                "Manual model connection recovery");
  auto query = [app, ticket = *ticket, deadline] {
    return query_gateway_status(app, ticket, true, deadline);
  };
  auto job = runtime::spawn_blocking(std::move(query));
  auto outcome = co_await runtime::timeout(*time, deadline - time->steady_now(), std::move(job));
  R result;
  if (!outcome)
    result = R(std::unexpect, std::string(timed_out_code));
  else if (!*outcome)
    result = R(std::unexpect, std::string(unavailable_code));
  else if (!**outcome)
    result = R(std::unexpect, front_end_code(std::move((**outcome).error())));
  else
    result = ConnectionRecovery{std::move(***outcome)};
  LOG_INFO_WITH(kTarget, logging::fields("phase", result ? result->phase : std::string("failed")),
                "Manual model connection recovery completed");
  co_return result;
}

void install_model_connection_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::recover_model_connection>(
      [](ipc::AppHandle app, ipc::Webview webview, std::string expected_url) {
        return recover_model_connection(std::move(app), std::move(webview), std::move(expected_url));
      });
  table.set_body<ipc::Cmd::get_desktop_account>([](ipc::AppHandle app, ipc::Webview webview) {
    return desktop_account::get_desktop_account(std::move(app), std::move(webview));
  });
}

}  // namespace gateway_recovery

namespace device_authority {

std::string handoff_error(VerificationFailure failure) {
  LOG_WARN_WITH("verizorodar_uva::device_authority",
                logging::fields("error", std::string(failure_name(failure))),
                "Native account handoff verification failed");
  switch (failure) {
    case VerificationFailure::Unavailable:
    case VerificationFailure::TimedOut:
    case VerificationFailure::Expired:
      return "DESKTOP_ACCOUNT_RETRY";
    case VerificationFailure::Rejected:
      return "DESKTOP_ACCOUNT_REJECTED";
    default:
      return "Your account could not be verified. Try again shortly.";
  }
}

}  // namespace device_authority

namespace desktop_account {

std::expected<void, std::string> require_workbench(const framework::Webview& webview) {
  auto window = webview.window_label();
  if (!window || !private_storage::is_application_window(webview.label(), *window))
    return base::fail(workbench_only_text);
  return {};
}

runtime::Task<std::expected<DesktopAccount, std::string>> verified_handoff(framework::AppHandle app,
                                                                           std::string binding_key) {
  using R = std::expected<DesktopAccount, std::string>;
  using device_authority::VerificationFailure;
  auto client = device_authority::registered_client(app);
  if (!client)
    co_return R(std::unexpect, device_authority::handoff_error(VerificationFailure::Unavailable));
  auto time = runtime::default_time();
  auto verification = device_authority::verify_with_clock_retry(client);
  auto verified = co_await runtime::timeout(*time, handoff_verification_limit, std::move(verification));
  if (!verified)
    co_return R(std::unexpect, device_authority::handoff_error(VerificationFailure::TimedOut));
  if (!*verified)
    co_return R(std::unexpect, device_authority::handoff_error(verified->error()));

  // The hand-over waits for the account's locks: off the worker threads.
  auto hand_over = [app, binding_key, account = std::move(**verified)] {
    return with_current_account(
        binding_key, [&] { return gateway_recovery::hand_account_to_workbench(account, binding_key, app); });
  };
  auto handed = co_await runtime::spawn_blocking(std::move(hand_over));
  if (!handed)
    co_return R(std::unexpect, std::string(gateway_recovery::unavailable_code));
  if (!*handed)
    co_return R(std::unexpect, std::move(handed->error()));
  auto enable = [app, binding_key] { return service_recovery::enable_for_account(app, binding_key); };
  auto enabled = co_await runtime::spawn_blocking(std::move(enable));
  if (!enabled)
    co_return R(std::unexpect, std::string(gateway_recovery::unavailable_code));
  if (!*enabled)
    co_return R(std::unexpect, std::move(enabled->error()));
  co_return DesktopAccount{.account_id = (*handed)->account_id,
                           .device_id = std::string((*handed)->device_id.expose()),
                           .revision = std::move(binding_key)};
}

runtime::Task<std::expected<std::optional<DesktopAccount>, std::string>> get_desktop_account(
    framework::AppHandle app, framework::Webview webview) {
  using R = std::expected<std::optional<DesktopAccount>, std::string>;
  if (auto allowed = require_workbench(webview); !allowed)
    co_return R(std::unexpect, std::move(allowed.error()));
  if constexpr (!takes_verified_handoff) {
    co_return std::optional<DesktopAccount>();
  } else {
    auto current = current_binding();
    std::string key = current && *current ? **current : std::string();
    auto handoff = verified_handoff(std::move(app), std::move(key));
    auto handed = co_await std::move(handoff);
    if (!handed)
      co_return R(std::unexpect, std::move(handed.error()));
    co_return std::optional<DesktopAccount>(std::move(*handed));
  }
}

}  // namespace desktop_account
