#pragma once
// The way back from the pet: its actions (checked against the pet state, then handed to the main
// window as "brevaro:companion-window-requested" or carried out natively), the main window's focus
// and hide requests, and the lease watchdog that hides a pet whose lease is no longer renewed.

#include <optional>
#include <string>
#include <vector>

#include "companion/pet_state.hpp"

namespace companion_window {

bool voice_token_matches(const PetState& state, std::string_view token);
bool review_available(const PetState& state, std::string_view token);
std::optional<bool> screen_available(const PetState& state, std::string_view token);
bool task_available(const PetState& state, std::string_view task_id);
bool context_selection_valid(const PetState& state, const std::optional<std::vector<std::string>>& tokens);

Answer<void> action_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                   CompanionWindowRequest request);
Answer<void> focus_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                  const std::string& lease, const std::string& task_id);
Answer<void> hide_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                 const std::string& lease);

// One watchdog check: true to keep watching, false to stop.
Answer<bool> check_lease_holder(const framework::AppHandle& app, const std::string& lease);
runtime::Task<void> lease_watchdog(framework::AppHandle app, std::string lease);

runtime::Task<Answer<void>> window_action(framework::AppHandle app, framework::Webview webview,
                                          CompanionWindowRequest request);
runtime::Task<Answer<void>> window_focus(framework::AppHandle app, framework::Webview webview,
                                         std::string lease, std::string task_id);
runtime::Task<Answer<void>> window_hide(framework::AppHandle app, framework::Webview webview,
                                        std::string lease);

}  // namespace companion_window
