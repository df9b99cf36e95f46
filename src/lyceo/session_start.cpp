#include "lyceo/session_start.hpp"

namespace lyceo::session {

void start(const framework::AppHandle& app) {
  (void)app;
}

runtime::Task<void> fetch_providers(framework::AppHandle app, SessionGlobals& g) {
  (void)app, (void)g;
  co_return;
}

runtime::JoinHandle<RestoreResult> spawn_restore(const framework::AppHandle& app, keychain::Loaded entry) {
  (void)entry;
  auto* g = globals();
  return runtime::spawn(*g->runtime, []() -> runtime::Task<RestoreResult> {
    co_return std::unexpected(std::string(unavailable_code));
  }());
  (void)app;
}

}  // namespace lyceo::session
