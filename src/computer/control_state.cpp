// The control state, its file and the epoch checks.

#include "computer/control_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "computer/storage.hpp"
#include "logging/logging.hpp"
#include "os/process.hpp"
#include "wire/wire.hpp"

namespace computer::control {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::computer::control";

base::Mutex<ControlState>& state_cell() {
  // Taken after the computer-action and access-settings locks, never before them.
  static base::Mutex<ControlState> cell(base::LockRank::computer_control);
  return cell;
}

std::atomic<std::uint64_t> word{1};
std::atomic<std::uint64_t> ticket{0};

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::expected<ControlGuard, std::string> lock_state() {
  auto guard = state_cell().lock();
  if (!guard)
    return base::fail(unavailable_text);
  return std::move(*guard);
}

std::atomic<std::uint64_t>& control_word() {
  return word;
}

std::atomic<std::uint64_t>& pause_ticket() {
  return ticket;
}

bool input_allowed_for(std::uint64_t epoch) {
  return epoch <= max_safe_epoch && word.load() == epoch * 2;
}

void publish_control_word(const ControlState& state) {
  word.exchange(state.epoch * 2 + (state.input_disabled() ? 1 : 0));
}

std::expected<fs::path, std::string> settings_path(const framework::AppHandle& app) {
  auto dir = app.path().app_data_dir();
  if (!dir || dir->empty())
    return base::fail(settings_unavailable_text);
  return *dir / std::string(status_file);
}

std::expected<void, std::string> load_settings(ControlState& state, const fs::path& path) {
  if (state.loaded_path && same_path(*state.loaded_path, path))
    return {};
  ComputerControlStatus loaded;
  // Another user's file, or one group or others may write, is not the student's decision: it is
  // refused as a damaged file is, so a pause cannot be undone by replacing the file.
  auto content = base::read_private_file(path, max_file_bytes);
  if (!content) {
    const auto kind = content.error().kind;
    if (kind == base::FileErrorKind::untrusted || kind == base::FileErrorKind::symlink) {
      LOG_WARN_WITH(kTarget, logging::fields("reason", content.error().message),
                    "The computer control file is not trusted");
      return base::fail(invalid_text);
    }
    if (kind != base::FileErrorKind::not_found)
      return base::fail(cannot_read_text);
  } else {
    auto decoded = wire::from_json<ComputerControlStatus>(*content);
    if (!decoded)
      return base::fail(invalid_text);
    if (!is_safe_epoch(decoded->epoch))
      return base::fail(invalid_generation_text);
    loaded = std::move(*decoded);
  }
  state.error = std::move(loaded.error);
  state.epoch = loaded.epoch;
  state.paused = loaded.paused;
  state.reconnecting = false;
  state.file_behind = false;
  state.loaded_path = path;
  return {};
}

std::expected<void, std::string> save_state(const fs::path& path, const ComputerControlStatus& status) {
  if (!path.has_parent_path())
    return base::fail(settings_unavailable_text);
  const fs::path dir = path.parent_path();
  if (!base::create_private_dir(dir, false))
    return base::fail(create_failed_text);
  const fs::path temp = dir / (".computer-control-" + base::uuid_v4() + ".json");
  struct RemoveTemp {
    const fs::path& p;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  } remove_temp{temp};
  os::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return base::fail(save_failed_text);
  // The writers never store a note: it describes this run only.
  const std::string body =
      wire::to_json(ComputerControlStatus{.paused = status.paused, .epoch = status.epoch});
  if (!storage::write_all_and_sync(fd.get(), body))
    return base::fail(save_failed_text);
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return base::fail(replace_failed_text);
  storage::sync_folder(dir);
  return {};
}

std::expected<void, std::string> advance_generation(ControlState& state, const fs::path& path, bool paused) {
  if (auto loaded = load_settings(state, path); !loaded)
    return loaded;
  if (state.epoch >= max_safe_epoch) {
    // No epoch is left to cancel the actions under way, but a pause must still hold: it is set (and
    // kept across restarts) at the last epoch, and the refusal says that input stays disabled.
    if (paused && !state.paused) {
      state.error.reset();
      state.paused = true;
      state.file_behind = !save_state(path, state.status()).has_value();
    }
    return base::fail(exhausted_text);
  }
  const ComputerControlStatus next{.paused = paused, .epoch = state.epoch + 1};
  // In memory first: the actions under way are cancelled, and a pause holds, whether or not the file
  // can be written now.
  state.error.reset();
  state.epoch = next.epoch;
  state.paused = next.paused;
  if (auto saved = save_state(path, next); !saved) {
    state.file_behind = true;
    return saved;
  }
  state.file_behind = false;
  state.reconnecting = false;
  return {};
}

std::expected<void, std::string> persist_if_behind(ControlState& state, const fs::path& path) {
  if (!state.file_behind)
    return {};
  if (auto saved = save_state(path, state.status()); !saved)
    return saved;
  state.file_behind = false;
  return {};
}

std::expected<void, std::string> epoch_error(const ControlState& state, std::uint64_t expected) {
  if (state.paused)
    return base::fail(paused_text);
  if (state.reconnecting)
    return base::fail(reconnecting_text);
  if (expected != state.epoch)
    return base::fail(changed_text);
  return {};
}

std::expected<void, std::string> check_epoch(std::uint64_t expected) {
  auto guard = lock_state();
  if (!guard)
    return std::unexpected(guard.error());
  return epoch_error(**guard, expected);
}

std::expected<ControlGuard, std::string> lock_for_action(std::uint64_t expected) {
  auto guard = lock_state();
  if (!guard)
    return std::unexpected(guard.error());
  if (auto ok = epoch_error(**guard, expected); !ok)
    return std::unexpected(ok.error());
  return std::move(*guard);
}

namespace {

// Loads the file into the locked state, retries a save that is behind (its failure does not stop
// the read: the state in memory is the one in force) and publishes the word.
std::expected<void, std::string> refresh(const framework::AppHandle& app, ControlState& state) {
  auto path = settings_path(app);
  if (!path)
    return std::unexpected(path.error());
  if (auto loaded = load_settings(state, *path); !loaded)
    return loaded;
  (void)persist_if_behind(state, *path);
  publish_control_word(state);
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> refresh_and_check_epoch(const framework::AppHandle& app,
                                                                  std::optional<std::uint64_t> expected) {
  auto guard = lock_state();
  if (!guard)
    return std::unexpected(guard.error());
  if (auto ok = refresh(app, **guard); !ok)
    return std::unexpected(ok.error());
  const std::uint64_t epoch = expected.value_or((*guard)->epoch);
  if (auto ok = epoch_error(**guard, epoch); !ok)
    return std::unexpected(ok.error());
  return epoch;
}

std::expected<ComputerControlStatus, std::string> load_status(const framework::AppHandle& app) {
  auto guard = lock_state();
  if (!guard)
    return std::unexpected(guard.error());
  if (auto ok = refresh(app, **guard); !ok)
    return std::unexpected(ok.error());
  return (*guard)->status();
}

namespace testing {

void reset() {
  auto& cell = state_cell();
  cell.clear_poison();
  auto guard = cell.lock_ignoring_poison();
  *guard = ControlState{};
  word.store(1);
  ticket.store(0);
}

void poison() {
  auto guard = state_cell().lock_ignoring_poison();
  guard.poison();
}

}  // namespace testing

}  // namespace computer::control
