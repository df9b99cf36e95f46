#pragma once
// The history commands of the main window: status, query, clear, pause and update. The three changing
// commands share `apply_change`: it stops the collector, writes the change on the blocking pool, starts
// collection again when the saved preferences say so and answers the fresh status.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "history/history_lifecycle.hpp"
#include "ipc/command_table.hpp"

namespace computer_history {

inline constexpr std::string_view search_incomplete_text = "Could not search local computer history";
inline constexpr std::string_view save_incomplete_text = "Could not save history preferences";

// Serialised with every stop and start by the state's lifecycle lock, held to the end.
runtime::Task<std::expected<ComputerHistoryStatus, std::string>> apply_change(
    std::shared_ptr<HistoryState> state, std::optional<ComputerHistoryPreferences> preferences, bool clear);

// Blocking: one page under the store lock, handed back only while the student is still signed in.
std::expected<policy::ComputerHistoryPage, std::string> search_step(
    const std::shared_ptr<HistoryState>& state, const policy::ComputerHistoryQuery& query);

void install_history_commands(ipc::CommandTable& table);

}  // namespace computer_history
