#pragma once
// The voice hand-off: the main window, as the owner of the audio, holds a voice lease that it renews
// while its voice connection runs in the background; a watch revokes a lease that is no longer renewed
// and tells the main window with "brevaro:voice-background-expired". And the remembered voice intent:
// which account and server scope should own the call, kept for the life of the process so a reloaded
// renderer can restore its own call. Neither grants audio or action access.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "companion/pet_state.hpp"
#include "server/page_events.hpp"

namespace companion_window {

inline constexpr std::string_view voice_expired_event = "brevaro:voice-background-expired";
inline constexpr std::string_view voice_state_unavailable_text = "The voice background state is unavailable";
inline constexpr std::string_view voice_expired_text =
    "Voice background connection expired; reconnect it before continuing";
inline constexpr std::string_view intent_unavailable_text = "The voice intent is unavailable";
inline constexpr std::string_view intent_incomplete_text =
    "Voice intent changes require an account and server scope and enabled state";
inline constexpr std::string_view intent_invalid_text = "The voice account and server scope is invalid";
inline constexpr std::string_view encode_failed_text = "The pet update could not be encoded";
inline constexpr std::size_t scope_limit_bytes = 2048;

// The script that raises `name` with `detail` as a DOM event in a page, or "The pet update could not
// be encoded".
template <class T>
std::expected<std::string, std::string> page_event_script(std::string_view name, const T& detail) {
  auto script = page_event::script(name, detail);
  if (!script)
    return fail(encode_failed_text);
  return std::move(*script);
}

bool valid_scope(std::string_view scope);

Answer<std::string> voice_claim_on_main_thread(const framework::AppHandle& app,
                                               const framework::Webview& webview);
Answer<void> voice_keepalive_on_main_thread(const framework::AppHandle& app,
                                            const framework::Webview& webview, const std::string& lease,
                                            bool active);
Answer<std::optional<std::string>> voice_intent_on_main_thread(const framework::AppHandle& app,
                                                               const framework::Webview& webview,
                                                               const std::optional<std::string>& scope,
                                                               std::optional<bool> enabled);
// The intent step's decision; the caller holds the voice intent lock.
Answer<std::optional<std::string>> apply_voice_intent(VoiceIntentState& state,
                                                      const std::optional<std::string>& scope,
                                                      std::optional<bool> enabled);

// One check of the watch: true to keep watching, false when done.
Answer<bool> voice_background_check_on_main_thread(const framework::AppHandle& app, const std::string& lease);
// The watch of one claimed lease: checks every 5 seconds until the check says done or fails.
runtime::Task<void> watch_voice_background(framework::Webview webview, std::string lease);

// The command bodies (the requester check on the worker, then the step on the main thread).
runtime::Task<Answer<std::string>> voice_claim(framework::AppHandle app, framework::Webview webview);
runtime::Task<Answer<void>> voice_keepalive(framework::AppHandle app, framework::Webview webview,
                                            std::string lease, bool active);
runtime::Task<Answer<std::optional<std::string>>> voice_intent(framework::AppHandle app,
                                                               framework::Webview webview,
                                                               std::optional<std::string> scope,
                                                               std::optional<bool> enabled);

}  // namespace companion_window
