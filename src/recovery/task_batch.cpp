// The Lyceo-side native task pass.

#include "recovery/task_batch.hpp"

#include "account/account_state.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "lyceo/task_binding.hpp"
#include "recovery/model_connection.hpp"
#include "wire/json.hpp"

namespace gateway_recovery_lyceo {
namespace {

// Runs one step through the shutdown gate, the account gate and the service-only guard.
template <class F>
auto gated_step(const framework::AppHandle& app, const BatchContext& context, F&& step)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  const gateway_recovery::ServiceRequest service{context.owner_binding, context.lifecycle};
  return gateway_recovery::gated(app, context.revision, [&]() -> R {
    return gateway_recovery::with_model_connection(app, service, step);
  });
}

bool same_binding(const task_confirmation::Binding& a, const task_confirmation::Binding& b) {
  return a.startup == b.startup && a.epoch == b.epoch && a.revision == b.revision;
}

}  // namespace

std::expected<std::string, std::string> identity_fingerprint(std::string_view task_identity) {
  // The writer copies string bytes unchecked; text that is not UTF-8 cannot be written as JSON.
  if (!base::utf8_valid(task_identity))
    return base::fail(identity_unavailable_text);
  std::string text = "[";
  wire::append_string(text, "lyceo");
  text.push_back(',');
  wire::append_string(text, task_identity);
  text.push_back(']');
  return base::sha256_hex(text);
}

std::expected<void, std::string> confirm_task_batch(const framework::AppHandle& app,
                                                    const BatchContext& context,
                                                    const lib::LocalTaskClient& client) {
  auto status = lib::local_task_confirmation(client);
  if (!status)
    return std::unexpected(std::move(status.error()));
  if (status->pending.size() > max_task_batch)
    return base::fail(oversized_batch_text);

  const task_confirmation::Binding expected{
      .startup = status->startup, .epoch = 1, .revision = context.revision};
  if (!status->binding || !same_binding(*status->binding, expected)) {
    return gated_step(app, context, [&]() -> std::expected<void, std::string> {
      return lyceo::session::credential_for_task_binding_retired(client, expected);
    });
  }

  auto fingerprint = identity_fingerprint(context.task_identity);
  if (!fingerprint)
    return std::unexpected(std::move(fingerprint.error()));
  for (const auto& item : status->pending) {
    auto delivered = gated_step(app, context, [&]() -> std::expected<bool, std::string> {
      return lyceo::session::credential_for_task_binding(client, expected, item, *fingerprint);
    });
    if (!delivered)
      return std::unexpected(std::move(delivered.error()));
  }
  return {};
}

}  // namespace gateway_recovery_lyceo
