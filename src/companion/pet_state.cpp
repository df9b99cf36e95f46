#include "companion/pet_state.hpp"

#include "base/random.hpp"

namespace companion_window {

CompanionStates& states(const framework::AppHandle& app) {
  if (const auto s = app.try_state<CompanionStates>())
    return *s;
  (void)app.manage_with<CompanionStates>();
  return app.state<CompanionStates>();
}

std::shared_ptr<CompanionStates> held_states(const framework::AppHandle& app) {
  if (auto s = app.try_state<CompanionStates>())
    return s;
  (void)app.manage_with<CompanionStates>();
  return app.try_state<CompanionStates>();
}

std::shared_ptr<runtime::TimeSource> clock() {
  return runtime::default_time();
}

std::string make_lease() {
  return base::uuid_v4();
}

bool lease_expired(base::SteadyTime renewed_at, base::SteadyTime now, std::chrono::seconds life) {
  const auto age = now > renewed_at ? now - renewed_at : base::SteadyTime::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(age) >= life;
}

CompanionWindowSnapshot snapshot(const PetState& state) {
  return CompanionWindowSnapshot{state.lease, state.payload, state.expanded};
}

}  // namespace companion_window
