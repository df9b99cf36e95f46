#include "account/account_state.hpp"

#include <atomic>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/random.hpp"
#include "logging/logging.hpp"
#include "plugins/store.hpp"
#include "server/server_state.hpp"

namespace desktop_account {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::desktop_account";

base::Mutex<NativeAccountState>& cell() {
  static base::Mutex<NativeAccountState> m;
  return m;
}
std::atomic<bool> initialized{false};

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 256)
    return false;
  for (char c : id)
    if (c < '!' || c > '~')
      return false;
  return true;
}

// Absent, a non-empty text, or a failure when the value is not a JSON string.
std::expected<std::optional<std::string>, std::string> read_store_string(const plugins::store::Store& store,
                                                                         std::string_view key) {
  auto value = store.get(key);
  if (!value || (value->is_string() && value->get_string().empty()))
    return std::nullopt;
  if (!value->is_string())
    return std::unexpected(fmt::format("{} is not a string", key));
  return std::string(value->get_string());
}

std::expected<void, std::string> write_credentials(const framework::AppHandle& app,
                                                   std::string_view device_id, bool remove_gateway_token) {
  auto store = plugins::store::get_store(app, account_store_file);
  if (!store)
    return std::unexpected(store.error());
  (*store)->set(std::string(device_id_key), boost::json::value(boost::json::string(device_id)));
  if (remove_gateway_token)
    (*store)->erase(gateway_token_key);
  return (*store)->save();
}

}  // namespace

namespace detail {
base::Mutex<>& transition_lock() {
  static base::Mutex<> m;
  return m;
}
}  // namespace detail

std::string binding_key(const NativeAccountState& s) {
  return fmt::format("{}:{}", s.instance, s.revision);
}

void load_account_state(const framework::AppHandle& app) {
  if (initialized.load(std::memory_order_acquire))
    return;
  auto held = cell().lock_ignoring_poison();
  if (initialized.load(std::memory_order_relaxed))
    return;
  NativeAccountState loaded;
  loaded.instance = base::uuid_v4();
  bool ok = false;
  if (auto store = plugins::store::get_store(app, account_store_file); store) {
    if (auto reloaded = (*store)->reload(); reloaded) {
      if (auto id = read_store_string(**store, device_id_key); id && (!*id || valid_device_id(**id))) {
        if (*id)
          loaded.device_id = base::Secret(std::move(**id));
        ok = true;
      }
    }
  }
  loaded.synced = ok;
  *held = std::move(loaded);
  initialized.store(true, std::memory_order_release);
  LOG_INFO_WITH(kTarget, logging::fields("loaded", ok, "signed_in", false), "Native account state loaded");
}

std::expected<StateGuard, std::string> state() {
  if (!initialized.load(std::memory_order_acquire))
    return std::unexpected(std::string(not_initialized_text));
  auto held = cell().lock();
  if (!held)
    return std::unexpected(std::string(unavailable_text));
  return std::move(*held);
}

std::expected<std::optional<std::string>, std::string> current_binding() {
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  const NativeAccountState& s = **held;
  if (!s.synced || !s.signed_in)
    return std::optional<std::string>();
  return std::optional<std::string>(binding_key(s));
}

std::expected<void, std::string> save_native_credentials(NativeAccountState& held, bool binds_sign_in,
                                                         std::string device_id,
                                                         const framework::AppHandle& app) {
  held.signed_in = false;
  held.synced = false;
  base::Secret id(std::move(device_id));  // wipes the caller's copy
  if (held.revision == UINT64_MAX)
    return std::unexpected(std::string(revision_exhausted_text));
  ++held.revision;
  if (!valid_device_id(id.expose()))
    return std::unexpected(std::string(invalid_values_text));
  held.device_id = id;
  if (!write_credentials(app, id.expose(), true))
    return std::unexpected(std::string(storage_failed_text));
  held.signed_in = binds_sign_in;
  held.synced = true;
  return {};
}

std::expected<std::string, std::string> get_device_id(const framework::AppHandle& app) {
  auto transition = detail::transition_lock().lock();
  if (!transition)
    return std::unexpected(std::string(unavailable_text));
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  if ((*held)->device_id)
    return std::string((*held)->device_id->expose());
  std::string id = base::uuid_v4();
  if (auto saved = save_native_credentials(**held, false, id, app); !saved)
    return std::unexpected(std::move(saved.error()));
  return std::string((*held)->device_id->expose());
}

std::expected<std::pair<std::string, std::string>, std::string> device_context(
    const framework::AppHandle& app) {
  if (auto id = get_device_id(app); !id)
    return std::unexpected(std::move(id.error()));
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  if (!(*held)->device_id)
    return std::unexpected(std::string(device_unavailable_text));
  return std::pair{std::string((*held)->device_id->expose()), binding_key(**held)};
}

std::expected<std::string, std::string> save_credentials_if_current(const framework::AppHandle& app,
                                                                    std::optional<std::string> expected) {
  auto transition = detail::transition_lock().lock();
  if (!transition)
    return std::unexpected(std::string(unavailable_text));
  // One local service per process belongs to one sign-in: switching needs a restart.
  if (app.try_state<server::ServerState>() != nullptr)
    return std::unexpected(std::string(restart_required_text));
  if (expected) {
    auto held = state();
    if (!held || binding_key(**held) != *expected)
      return std::unexpected(std::string(sign_in_changed_text));
  }
  std::string device_id;
  {
    auto held = state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    device_id = (*held)->device_id ? std::string((*held)->device_id->expose()) : base::uuid_v4();
  }
  {
    auto held = state();
    if (!held)
      return std::unexpected(std::move(held.error()));
    if (auto saved = save_native_credentials(**held, true, std::move(device_id), app); !saved)
      return std::unexpected(std::move(saved.error()));
  }
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  return binding_key(**held);
}

}  // namespace desktop_account
