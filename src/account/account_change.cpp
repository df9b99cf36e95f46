// Account changes: making the device id on first use and binding a new sign-in. Each holds the
// transition lock from start to end, takes the desktop-account client's lease, and advances the
// revision, so every binding key captured before it is refused by every gate afterwards.

#include "account/account_state.hpp"
#include "account/device_authority.hpp"
#include "account/private_storage.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "local_service/server_state.hpp"

namespace desktop_account {

namespace {

using device_authority::registered_client;

std::unexpected<std::string> fail(std::string_view text) {
  return base::fail(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The account-change lease

AccountChangeLease::AccountChangeLease(std::shared_ptr<device_authority::DesktopAccountClient> client,
                                       std::uint64_t generation)
    : client_(std::move(client)), generation_(generation) {}

AccountChangeLease::AccountChangeLease(AccountChangeLease&& other) noexcept
    : client_(std::move(other.client_)),
      generation_(other.generation_),
      finished_(std::exchange(other.finished_, true)) {}

AccountChangeLease::~AccountChangeLease() {
  if (!client_ || finished_)
    return;
  // Abandoned between begin and finish: the client answers that the last change was not stored
  // until a later change finishes.
  auto held = client_->inner.lock();
  if (!held || (*held)->lease != generation_)
    return;
  (*held)->lease.reset();
  (*held)->last_change_failed = true;
  device_authority::publish_status(*client_, **held, device_authority::VerificationFailure::Persistence);
}

std::expected<AccountChangeLease, std::string> begin_account_change(const framework::AppHandle& app) {
  auto client = registered_client(app);
  if (!client)
    return AccountChangeLease();
  auto held = client->inner.lock();
  if (!held)
    return fail(change_in_progress_text);
  // Reset before the checks: even a refused change invalidates a verification in flight.
  device_authority::publish_status(*client, **held, device_authority::no_status);
  if ((*held)->closed || (*held)->lease)
    return fail(change_in_progress_text);
  const std::uint64_t generation = (*held)->generation;
  (*held)->lease = generation;
  held->unlock();
  return AccountChangeLease(std::move(client), generation);
}

std::expected<void, std::string> finish_account_change(AccountChangeLease& lease) {
  if (lease.empty())
    return {};
  auto& client = *lease.client_;
  auto held = client.inner.lock();
  if (!held || (*held)->lease != lease.generation_)
    return fail(change_lost_text);
  lease.finished_ = true;
  (*held)->lease.reset();
  (*held)->last_change_failed = false;
  device_authority::publish_status(client, **held, device_authority::no_status);
  if ((*held)->closed)
    return fail(change_lost_text);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// The changes

namespace {

// The body of `get_device_id` (the caller holds the transition lock).
std::expected<std::string, std::string> device_id_holding_transition(const framework::AppHandle& app) {
  {
    auto held = state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    if ((*held)->device_id)
      return std::string((*held)->device_id->expose());
  }
  auto lease = begin_account_change(app);
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  // The transition lock is held throughout, so no other change can store a device id meanwhile.
  std::string id = base::uuid_v4();
  {
    auto held = state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    if (auto saved = save_native_credentials(**held, false, id, app); !saved)
      return std::unexpected(std::move(saved.error()));
    id = std::string((*held)->device_id->expose());
  }
  if (auto finished = finish_account_change(*lease); !finished) {
    base::wipe(id);
    return std::unexpected(std::move(finished.error()));
  }
  return id;
}

}  // namespace

std::expected<std::string, std::string> get_device_id(const framework::AppHandle& app) {
  auto transition = hold_transition();
  if (!transition)
    return std::unexpected(std::move(transition.error()));
  return device_id_holding_transition(app);
}

std::expected<std::string, std::string> get_device_id_command(const framework::AppHandle& app) {
  auto transition = try_hold_transition();
  if (!transition)
    return std::unexpected(std::move(transition.error()));
  return device_id_holding_transition(app);
}

std::expected<std::pair<std::string, std::string>, std::string> device_context(
    const framework::AppHandle& app) {
  if (auto id = get_device_id(app); !id)
    return std::unexpected(std::move(id.error()));
  else
    base::wipe(*id);
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  if (!(*held)->device_id)
    return fail(device_unavailable_text);
  return std::pair{std::string((*held)->device_id->expose()), binding_key(**held)};
}

std::expected<std::string, std::string> save_credentials_if_current(const framework::AppHandle& app,
                                                                    std::optional<std::string> expected) {
  if (private_storage::root_is_set())
    return fail(private_account_open_text);
  auto transition = detail::transition_lock().lock();
  if (!transition)
    return fail(unavailable_text);
  // One local service per process belongs to one sign-in: switching needs a restart.
  if (app.try_state<server::ServerState>() != nullptr)
    return fail(restart_required_text);
  if (expected) {
    auto held = state();
    if (!held || binding_key(**held) != *expected)
      return fail(sign_in_changed_text);
  }
  std::string device_id;
  {
    auto held = state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    device_id = (*held)->device_id ? std::string((*held)->device_id->expose()) : base::uuid_v4();
  }
  auto lease = begin_account_change(app);
  if (!lease) {
    base::wipe(device_id);
    return std::unexpected(std::move(lease.error()));
  }
  if (const auto hook = app.try_state<SignInBindingHook>(); hook != nullptr && hook->clear_expected_account)
    hook->clear_expected_account();
  {
    auto held = state();
    if (!held) {
      base::wipe(device_id);
      return std::unexpected(std::move(held.error()));
    }
    if (auto saved = save_native_credentials(**held, true, std::move(device_id), app); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  if (auto finished = finish_account_change(*lease); !finished)
    return std::unexpected(std::move(finished.error()));
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  return binding_key(**held);
}

}  // namespace desktop_account
