// The account-state reads of the recovery paths.

#include "recovery/account_reads.hpp"

namespace gateway_recovery {

std::expected<AccountSnapshot, std::string> account_snapshot() {
  auto held = desktop_account::state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  const auto& state = **held;
  return AccountSnapshot{desktop_account::binding_key(state), state.synced, state.signed_in, state.device_id};
}

std::optional<base::Secret> stored_gateway_token(
    const framework::AppHandle& app,
    const std::function<bool(const desktop_account::NativeAccountState&)>& stored_credentials) {
  auto transition = desktop_account::detail::transition_lock().lock();
  if (!transition)
    return std::nullopt;
  {
    auto held = desktop_account::state();
    if (!held || !stored_credentials || !stored_credentials(**held))
      return std::nullopt;
  }
  return desktop_account::read_gateway_token(app);
}

}  // namespace gateway_recovery
