#include "lyceo/session_end.hpp"

namespace lyceo::session {

runtime::Task<std::expected<void, std::string>> end_session(framework::AppHandle app, SessionGlobals& g,
                                                            runtime::AsyncMutex::Guard held,
                                                            EndReason reason) {
  (void)app, (void)g, (void)reason;
  held.unlock();
  co_return std::unexpected(std::string(busy_code));
}

void settle_username(SessionGlobals& g, const framework::AppHandle& app, bool save) {
  (void)g, (void)app, (void)save;
}

}  // namespace lyceo::session
