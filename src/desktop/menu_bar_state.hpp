#pragma once
// The computer menu's shared state and its three commands, for the main window only:
// `computer_menu_update` validates and keeps the language and up to eight recent tasks,
// `computer_menu_pending` answers the action that waits to be handled, `computer_menu_ack` clears it.
// The state belongs to one account binding: when the signed-in account changes, the tasks and the
// pending action are dropped, so nothing of one account reaches another. This platform has no native
// computer menu, so nothing ever raises an action.
//
// The commands run on the main thread. They take the state's lock (only they take it) and then read
// the account binding without waiting for the account state lock: a busy account answers at once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "desktop/menu_bar.hpp"
#include "framework/app.hpp"

namespace ipc {
class CommandTable;
}

namespace menu_bar {

inline constexpr std::size_t max_tasks = 8;
inline constexpr std::size_t max_id_bytes = 160;
inline constexpr std::size_t max_title_chars = 80;

inline constexpr std::string_view too_many_tasks_text = "Show no more than eight recent tasks";
inline constexpr std::string_view invalid_task_text = "The menu contains an invalid or duplicate task";
inline constexpr std::string_view untitled_task_text = "A menu task needs a title";
inline constexpr std::string_view state_unavailable_text = "Menu state is unavailable";

struct ComputerMenuState {
  struct Fields {
    std::string language;
    std::vector<ComputerMenuTask> tasks;
    bool fresh = false;
    std::optional<std::string> binding_key;  // the account the tasks and the action belong to
    std::optional<ComputerMenuAction> pending;
    std::optional<std::chrono::steady_clock::time_point> updated_at;
  };
  base::Mutex<Fields> fields;
};

// Refuses a calling webview that is not the main window on the application's own origin, with the
// guard's own text.
using MainAppGuard = std::function<std::expected<void, std::string>(const framework::Webview&)>;
// The current account binding key, or none; never waits for the account state lock.
using BindingRead = std::function<std::expected<std::optional<std::string>, std::string>()>;

// Drops the tasks, the pending action and the update time when `current` is another binding than
// the stored one, and stores it; the language and the fresh flag stay.
void rebind_account(ComputerMenuState::Fields& state, const std::optional<std::string>& current);

// The checks of an update, in order: the task count, the language ("en", "zh", "zht", else "en"),
// then each task's id and cleaned title. The update as it is stored, or the first refusal.
std::expected<ComputerMenuUpdate, std::string> validated(ComputerMenuUpdate input);
// A title without control and bidirectional-control characters, cut to 80 characters, trimmed.
std::string clean_title(std::string_view title);

std::expected<void, std::string> update(ComputerMenuState& state, const BindingRead& binding,
                                        ComputerMenuUpdate input);
std::expected<std::vector<ComputerMenuAction>, std::string> pending(ComputerMenuState& state,
                                                                    const BindingRead& binding);
std::expected<void, std::string> ack(ComputerMenuState& state, std::string_view id);

// Installs the three bodies; the binding read defaults to the account state's non-waiting read.
void install_menu_commands(ipc::CommandTable& table, MainAppGuard guard, BindingRead binding = {});

}  // namespace menu_bar
