#include "account/account_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "account/data_protection.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"
#include "plugins/store.hpp"

namespace desktop_account {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::desktop_account";

std::atomic<bool> g_initialized{false};

std::expected<std::filesystem::path, std::string> protection_dir(const framework::AppHandle& app) {
  return app.path().app_config_dir();
}

// As large as the store facility reads.
constexpr std::size_t kMaxStoreFile = 64 * 1024 * 1024;

// Why `file` is to be set aside, if it is: readable without a link, but no JSON object (or too large
// to be read at all), or not trusted (another user's, or writable by group or others: its content
// may not be ours). Anything else that made the open fail (a link, a folder, no access) is not damage.
std::optional<std::string> damaged(const std::filesystem::path& file) {
  auto text = base::read_private_file(file, kMaxStoreFile);
  if (!text) {
    if (text.error().kind != base::FileErrorKind::too_large &&
        text.error().kind != base::FileErrorKind::untrusted)
      return std::nullopt;
    // The reason without the path: "owned by another user", "file is too large", ...
    const std::string& message = text.error().message;
    const auto colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object())
    return std::string("the file is not a JSON object");
  return std::nullopt;
}

// Moves a damaged store file aside whole, owner-only, under a name no other file has.
// Another user's file cannot be made owner-only; it is moved aside all the same, out of the way.
bool set_aside(const std::filesystem::path& file, std::string_view reason) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st {};
  const bool movable =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid != ::geteuid() || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  if (!movable)
    return false;
  const std::string stem =
      fmt::format("{}.damaged-{:%Y%m%dT%H%M%SZ}", file.string(), fmt::gmtime(std::time(nullptr)));
  for (int n = 0; n < 100; ++n) {
    const std::string target = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      LOG_WARN_WITH(
          kTarget,
          logging::fields("moved_to", std::filesystem::path(target).filename().string(), "reason", reason),
          "The account store file was damaged; it was moved aside and the account store starts empty");
      return true;
    }
    if (errno != EEXIST)
      return false;
  }
  return false;
}

// Applies the changes (a value to set, or none to remove the key) and saves; when the save fails the
// store object gets its old values back, so memory keeps matching the file.
std::expected<void, std::string> save_changes(
    plugins::store::Store& store,
    std::vector<std::pair<std::string_view, std::optional<boost::json::value>>> changes) {
  std::vector<std::pair<std::string_view, std::optional<boost::json::value>>> before;
  before.reserve(changes.size());
  for (auto& [key, value] : changes) {
    before.emplace_back(key, store.get(key));
    if (value)
      store.set(std::string(key), std::move(*value));
    else
      store.erase(key);
  }
  auto saved = store.save();
  if (saved)
    return {};
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (it->second)
      store.set(std::string(it->first), std::move(*it->second));
    else
      store.erase(it->first);
  }
  return std::unexpected(std::move(saved.error()));
}

// Sets the account store file aside as a damaged one is (see `set_aside`).
bool set_aside_whole_store(const framework::AppHandle& app) {
  const auto stores = app.try_state<plugins::store::Stores>();
  if (stores == nullptr)
    return false;
  static std::mutex setting_aside;
  std::lock_guard lock(setting_aside);
  return set_aside(stores->root() / account_store_file, "its device identity could not be opened");
}

std::expected<std::optional<base::Secret>, std::string> read_stored_device_id(
    const framework::AppHandle& app, const plugins::store::Store& store) {
  auto value = read_store_string(store, device_id_key);
  if (!value)
    return std::unexpected(std::move(value.error()));
  return open_stored_device_id(std::move(*value), [&] { return protection_dir(app); });
}

}  // namespace

namespace detail {

// Rank: base::LockRank::account_transition; a gated operation runs with it held and must not take it
// again.
base::Mutex<>& transition_lock() {
  static base::Mutex<> m{base::LockRank::account_transition};
  return m;
}

// Rank: base::LockRank::account_state. Taken alone for reads, or after the transition lock.
base::Mutex<NativeAccountState>& state_cell() {
  static base::Mutex<NativeAccountState> m{base::LockRank::account_state};
  return m;
}

bool initialized() {
  return g_initialized.load(std::memory_order_acquire);
}

bool accepts(const NativeAccountState& held, std::string_view expected) {
  return held.synced && held.signed_in && binding_key(held) == expected;
}

}  // namespace detail

std::string binding_key(const NativeAccountState& s) {
  return fmt::format("{}:{}", s.instance, s.revision);
}

// ---------------------------------------------------------------------------------------------------
// The account store file

std::expected<std::shared_ptr<plugins::store::Store>, std::string> open_account_store(
    const framework::AppHandle& app) {
  const auto stores = app.try_state<plugins::store::Stores>();
  if (stores == nullptr)
    return base::fail("the store facility is not registered");
  auto open = [&] {
    return stores->open(account_store_file, plugins::store::Protection::owner_only, /*auto_save=*/false);
  };
  auto opened = open();
  if (opened)
    return opened;
  // Two first openers must not both move the file: the second would move the fresh one.
  static std::mutex setting_aside;
  std::lock_guard lock(setting_aside);
  const std::filesystem::path file = stores->root() / account_store_file;
  if (auto reason = damaged(file); reason && set_aside(file, *reason))
    return open();
  return open();  // another opener may have set it aside meanwhile
}

std::expected<std::optional<std::string>, std::string> read_store_string(const plugins::store::Store& store,
                                                                         std::string_view key) {
  return read_store_value(store.get(key), key);
}

std::expected<void, std::string> write_credentials(const framework::AppHandle& app,
                                                   std::string_view device_id, bool remove_gateway_token) {
  auto store = open_account_store(app);
  if (!store) {
    // The save answers one fixed text to its callers; the reason (a link, a folder, a pipe in the
    // store's place) is only here.
    LOG_WARN_WITH(kTarget, logging::fields("error", store.error()), "The account store could not be opened");
    return std::unexpected(store.error());
  }
  // The device id is what the account service knows this device by: it is kept like the token.
  auto dir = protection_dir(app);
  if (!dir)
    return std::unexpected(dir.error());
  auto sealed = data_protection::protect(*dir, device_id_key, device_id);
  if (!sealed) {
    LOG_WARN_WITH(kTarget, logging::fields("reason", sealed.error()),
                  "The device identity could not be protected");
    return std::unexpected(std::move(sealed.error()));
  }
  std::vector<std::pair<std::string_view, std::optional<boost::json::value>>> changes;
  changes.emplace_back(device_id_key, boost::json::value(boost::json::string(*sealed)));
  if (remove_gateway_token)
    changes.emplace_back(gateway_token_key, std::nullopt);
  auto saved = save_changes(**store, std::move(changes));
  if (!saved)
    LOG_WARN_WITH(kTarget, logging::fields("error", saved.error()), "The account store could not be saved");
  return saved;
}

std::optional<base::Secret> read_gateway_token(const framework::AppHandle& app) {
  auto store = open_account_store(app);
  if (!store)
    return std::nullopt;
  auto value = read_store_string(**store, gateway_token_key);
  if (!value || !*value)
    return std::nullopt;
  auto dir = protection_dir(app);
  if (!dir)
    return std::nullopt;
  return open_stored_gateway_token(**value, *dir);
}

std::expected<void, std::string> write_gateway_token(const framework::AppHandle& app,
                                                     const base::Secret& token) {
  auto fail = [] { return base::fail(gateway_token_not_saved_text); };
  auto store = open_account_store(app);
  if (!store)
    return fail();
  auto dir = protection_dir(app);
  if (!dir)
    return fail();
  auto sealed = data_protection::protect(*dir, gateway_token_key, token.expose());
  if (!sealed) {
    LOG_WARN_WITH(kTarget, logging::fields("reason", sealed.error()),
                  "The gateway token could not be protected");
    return fail();
  }
  std::vector<std::pair<std::string_view, std::optional<boost::json::value>>> changes;
  changes.emplace_back(gateway_token_key, boost::json::value(boost::json::string(*sealed)));
  if (!save_changes(**store, std::move(changes)))
    return fail();
  return {};
}

// ---------------------------------------------------------------------------------------------------
// The state

void load_account_state(const framework::AppHandle& app) {
  if (detail::initialized())
    return;
  auto held = detail::state_cell().lock_ignoring_poison();
  if (g_initialized.load(std::memory_order_relaxed))
    return;
  NativeAccountState loaded;
  loaded.instance = base::uuid_v4();
  bool ok = false;
  // A store file that cannot be read is left as it is: the state stays unsynced, so nothing is saved
  // over it until a later change succeeds.
  if (auto store = open_account_store(app); store) {
    if (auto reloaded = (*store)->reload(); reloaded) {
      auto id = read_stored_device_id(app, **store);
      // A device id sealed with a key that is gone or damaged would be replaced, unnoticed, by the
      // next save: the file that holds it is set aside whole, as a damaged one is, and the load
      // starts from an empty store.
      if (!id && id.error() == device_id_unopened_text) {
        LOG_WARN(kTarget,
                 "The stored device identity could not be opened: its data-protection key is missing or "
                 "damaged; the account store file is set aside");
        if (set_aside_whole_store(app) && (*store)->reload())
          id = std::optional<base::Secret>();
      }
      if (id) {
        loaded.device_id = std::move(*id);
        ok = true;
      }
    }
  }
  loaded.synced = ok;
  *held = std::move(loaded);
  g_initialized.store(true, std::memory_order_release);
  LOG_INFO_WITH(kTarget, logging::fields("loaded", ok, "signed_in", false), "Native account state loaded");
}

bool account_state_loaded() {
  return detail::initialized();
}

std::expected<StateGuard, std::string> state() {
  if (!detail::initialized())
    return base::fail(not_initialized_text);
  auto held = detail::state_cell().lock();
  if (!held)
    return base::fail(unavailable_text);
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

std::expected<std::optional<std::string>, std::string> try_current_binding() {
  if (!detail::initialized())
    return base::fail(not_initialized_text);
  auto held = detail::state_cell().try_lock();
  if (!held)
    return base::fail(held.error() == base::LockError::poisoned ? unavailable_text : store_busy_text);
  const NativeAccountState& s = **held;
  if (!s.synced || !s.signed_in)
    return std::optional<std::string>();
  return std::optional<std::string>(binding_key(s));
}

std::expected<std::optional<base::Secret>, std::string> credential_snapshot(const NativeAccountState& held) {
  if (!held.synced)
    return base::fail(snapshot_unsynced_text);
  if (!held.signed_in || !held.device_id)
    return std::optional<base::Secret>();
  return std::optional<base::Secret>(*held.device_id);
}

std::expected<void, std::string> save_native_credentials(NativeAccountState& held, bool binds_sign_in,
                                                         std::string device_id,
                                                         const framework::AppHandle& app) {
  held.signed_in = false;
  held.synced = false;
  base::Secret id(std::move(device_id));  // wipes the caller's copy
  if (held.revision == std::numeric_limits<std::uint64_t>::max())
    return base::fail(revision_exhausted_text);
  ++held.revision;
  if (!valid_device_id(id.expose()))
    return base::fail(invalid_values_text);
  held.device_id = std::move(id);  // the old value is wiped as it goes
  if (!write_credentials(app, held.device_id->expose(), true))
    return base::fail(storage_failed_text);
  held.signed_in = binds_sign_in;
  held.synced = true;
  return {};
}

std::expected<void, std::string> save_gateway_token_if_current(const NativeAccountState& held,
                                                               std::string_view expected_revision,
                                                               const base::Secret& token,
                                                               const framework::AppHandle& app) {
  if (!detail::accepts(held, expected_revision))
    return base::fail(token_account_changed_text);
  if (!valid_gateway_token(token.expose()))
    return base::fail(invalid_gateway_token_text);
  return write_gateway_token(app, token);
}

std::expected<void, std::string> save_gateway_token_command(const framework::AppHandle& app,
                                                            std::string gateway_token,
                                                            std::string_view expected_revision) {
  const base::Secret token(std::move(gateway_token));
  auto transition = try_hold_transition();
  if (!transition)
    return std::unexpected(std::move(transition.error()));
  auto held = state();
  if (!held)
    return std::unexpected(std::move(held.error()));
  return save_gateway_token_if_current(**held, expected_revision, token, app);
}

std::expected<TransitionGuard, std::string> hold_transition() {
  auto guard = detail::transition_lock().lock();
  if (!guard)
    return base::fail(unavailable_text);
  return TransitionGuard(std::move(*guard));
}

std::expected<TransitionGuard, std::string> try_hold_transition() {
  auto guard = detail::transition_lock().try_lock();
  if (!guard)
    return base::fail(guard.error() == base::LockError::would_block ? being_updated_text : unavailable_text);
  return TransitionGuard(std::move(*guard));
}

namespace testing {
void reset_account_state() {
  auto transition = detail::transition_lock().lock_ignoring_poison();
  auto held = detail::state_cell().lock_ignoring_poison();
  *held = NativeAccountState{};
  g_initialized.store(false, std::memory_order_release);
  detail::state_cell().clear_poison();
  detail::transition_lock().clear_poison();
}
}  // namespace testing

}  // namespace desktop_account

namespace device_authority {

std::optional<base::Secret> save_refreshed_gateway_token(const CapturedAccount& captured,
                                                         const desktop_account::NativeAccountState& held,
                                                         std::optional<base::Secret> current,
                                                         std::optional<base::Secret> refreshed,
                                                         const framework::AppHandle& app) {
  auto still_captured = [&] {
    return desktop_account::detail::accepts(held, captured.binding_key) && held.device_id &&
           *held.device_id == captured.device_id;
  };
  auto current_if_valid = [&]() -> std::optional<base::Secret> {
    if (current && desktop_account::valid_gateway_token(current->expose()))
      return std::move(current);
    return std::nullopt;
  };
  if (!still_captured())
    return std::nullopt;
  if (!refreshed || !desktop_account::valid_gateway_token(refreshed->expose()))
    return current_if_valid();
  if (!still_captured() || !desktop_account::write_gateway_token(app, *refreshed))
    return current_if_valid();
  return refreshed;
}

}  // namespace device_authority
