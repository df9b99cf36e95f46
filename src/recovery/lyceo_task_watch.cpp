// The Lyceo-side task-confirmation watch.

#include "recovery/lyceo_task_watch.hpp"

#include <utility>

#include "local_service/native_task_client.hpp"
#include "recovery/model_connection.hpp"
#include "recovery/task_batch.hpp"
#include "recovery/task_watch_claims.hpp"
#include "recovery/watch_support.hpp"
#include "server/sidecar.hpp"
#include "startup/app_runtime.hpp"

namespace gateway_recovery_lyceo {

void spawn_watch(const framework::AppHandle& app, const std::string& url, const base::Secret& password,
                 const std::string& binding_key, const server::OwnedService& record) {
  auto credential = lyceo::session::credential();
  if (!credential)
    return;
  (void)runtime::spawn(startup::runtime_of(app),
                       watch(app, url, password, binding_key, record, std::move(*credential)));
}

runtime::Task<void> watch(framework::AppHandle app, std::string url, base::Secret password,
                          std::string binding_key, server::OwnedService record,
                          lyceo::session::SessionCredential credential) {
  auto build = [url, password] {
    return lib::local_task_client(url, password, base::Secret(cli::native_task_secret()));
  };
  auto built = co_await runtime::spawn_blocking(std::move(build));
  if (!built || !*built)
    co_return;
  const lib::LocalTaskClient client = std::move(**built);
  const gateway_recovery::ServiceRequest service{binding_key, record.lifecycle};
  const BatchContext context{.revision = binding_key,
                             .task_identity = credential.task_identity,
                             .owner_binding = binding_key,
                             .lifecycle = record.lifecycle};
  gateway_recovery::TaskWatchClaim claim(app.try_state<gateway_recovery::TaskWatchClaims>(),
                                         record.lifecycle);
  auto time = runtime::default_time();

  for (bool first = true;; first = false) {
    if (!first)
      co_await time->sleep(pass_pause);
    if (gateway_recovery::shutdown_finished(app))
      co_return;
    // The check waits for the shutdown, account and ServerState locks, which other steps hold across
    // a loopback request or a spawn: it runs on the blocking pool.
    auto check = [app, binding_key, service, credential]() -> std::expected<void, std::string> {
      return gateway_recovery::gated(app, binding_key, [&]() -> std::expected<void, std::string> {
        return gateway_recovery::with_model_connection(
            app, service, [&] { return lyceo::session::current_credential(credential); });
      });
    };
    auto checked = co_await gateway_recovery::on_blocking_pool(std::move(check));
    if (!checked) {
      if (gateway_recovery::is_final_code(checked.error()))
        co_return;
      continue;
    }
    if (!claim.acquire())
      continue;
    auto pass = [app, context, client] { return confirm_task_batch(app, context, client); };
    (void)co_await gateway_recovery::on_blocking_pool(std::move(pass));
  }
}

}  // namespace gateway_recovery_lyceo
