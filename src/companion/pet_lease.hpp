#pragma once
// The pet's lease protocol: the main window claims the pet (on this platform the claim command answers
// the macOS sentence and never runs the step), syncs its payload under the lease, and the pet window
// reads its snapshot. Each command checks its requester on the worker and again in its main-thread
// step.

#include "companion/pet_state.hpp"

namespace companion_window {

// The only operation that issues a lease.
Answer<std::string> claim_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview);
Answer<void> sync_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                 const std::string& lease, const CompanionWindowPayload& payload);
Answer<CompanionWindowSnapshot> read_on_main_thread(const framework::AppHandle& app,
                                                    const framework::Webview& webview);

runtime::Task<Answer<std::string>> window_claim(framework::AppHandle app, framework::Webview webview);
// The claim as it runs where desktop pets exist: the step, then the lease's watchdog.
runtime::Task<Answer<std::string>> claim_with_watchdog(framework::AppHandle app, framework::Webview webview);
runtime::Task<Answer<void>> window_sync(framework::AppHandle app, framework::Webview webview,
                                        std::string lease, CompanionWindowPayload payload);
runtime::Task<Answer<CompanionWindowSnapshot>> window_read(framework::AppHandle app,
                                                           framework::Webview webview);

}  // namespace companion_window
