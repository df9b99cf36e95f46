#pragma once
// The companion's process-wide states and the common command flow: the pet state with its lease, the
// voice hand-off's two states, the pet log's throttle table, and the hand-over of a step to the main
// thread.
//
// Lock order: the four locks are leaves. None is held while another is taken, nor across a window
// operation, a delivery or a call to another operation of the companion (they take the locks
// themselves, and none is reentrant).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/time.hpp"
#include "companion/companion_diagnostics.hpp"
#include "companion/companion_window_policy.hpp"
#include "framework/app.hpp"
#include "framework/main_thread_task.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_source.hpp"

namespace companion_window {

using policy::CompanionWindowPayload;
using policy::CompanionWindowRequest;
using policy::CompanionWindowSnapshot;
using PetLogEvent = diagnostics::PetEvent;

inline constexpr std::string_view state_unavailable_text = "The pet state is unavailable";
inline constexpr std::string_view service_unavailable_text = "The desktop pet service is unavailable";
inline constexpr std::string_view request_ended_text = "The desktop pet request ended before completion";
inline constexpr std::string_view expired_scope_text = "The pet belongs to an expired conversation scope";
inline constexpr std::string_view macos_only_text = "Desktop pets currently require macOS";

// A pet lease lives this long after it was issued or last renewed by a sync.
inline constexpr std::chrono::seconds pet_lease_life{45};
// A voice lease lives this long after it was claimed or last renewed by a keepalive.
inline constexpr std::chrono::seconds voice_lease_life{90};
// The lease watchdog and the voice background watch wait this long before each check.
inline constexpr std::chrono::seconds watch_period{5};

// Invariants: `renewed_at` is set exactly while `lease` is not empty; `payload` and `expanded` only
// while a lease is held. Clearing clears all four.
struct PetState {
  std::string lease;  // empty: none held
  std::optional<CompanionWindowPayload> payload;
  std::optional<base::SteadyTime> renewed_at;
  bool expanded = false;
  void clear() { *this = PetState{}; }
};

struct VoiceBackgroundState {
  std::string lease;  // empty: none held
  std::optional<base::SteadyTime> renewed_at;
};

struct VoiceIntentState {
  std::optional<std::string> scope;
};

struct PetLogState {
  // When each kind last tried to write (the throttle runs from attempts, not from writes).
  std::unordered_map<PetLogEvent, base::SteadyTime> last_attempt;
};

// One instance for the application (created on first use). Each lock becomes unusable for good when
// its holder fails.
struct CompanionStates {
  base::Mutex<PetState> pet;
  base::Mutex<VoiceBackgroundState> voice_background;
  base::Mutex<VoiceIntentState> voice_intent;
  base::Mutex<PetLogState> pet_log;
};
CompanionStates& states(const framework::AppHandle& app);
// The same, held rather than borrowed, for code that may run after the application has ended (a task
// resuming after a quit): null then, as the cleared states take no new ones.
std::shared_ptr<CompanionStates> held_states(const framework::AppHandle& app);

// The monotonic and wall clocks and the watches' sleeps (the runtime's default time source).
std::shared_ptr<runtime::TimeSource> clock();

// A random version-4 UUID in its 36-character lower-case form.
std::string make_lease();

// Whether a lease renewed at `renewed_at` has reached `life` (whole seconds) by `now`; a clock that
// reads earlier counts as no time passed.
bool lease_expired(base::SteadyTime renewed_at, base::SteadyTime now, std::chrono::seconds life);

// The snapshot of the state; the caller holds the pet state lock.
CompanionWindowSnapshot snapshot(const PetState& state);

using Sentence = std::string;
template <class T>
using Answer = std::expected<T, Sentence>;

inline std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// Hands `step` to the main thread and awaits its answer. "The desktop pet service is unavailable"
// when the loop no longer takes jobs; "The desktop pet request ended before completion" when the step
// was dropped or failed before it answered. No time limit.
template <class T, class F>
runtime::Task<Answer<T>> call_on_main_thread(framework::AppHandle app, F step) {
  auto r = co_await framework::on_main_thread(std::move(app), std::move(step));
  if (!r)
    co_return fail(r.error() == framework::MainThreadError::loop_ended ? service_unavailable_text
                                                                       : request_ended_text);
  co_return std::move(*r);
}

}  // namespace companion_window
