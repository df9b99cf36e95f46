#include "lyceo/session_engine.hpp"

namespace lyceo::session {

runtime::Task<void> reload_engine(framework::AppHandle app) {
  (void)app;
  co_return;
}

net::Request with_engine_auth(net::Request request, const std::optional<std::string>& username,
                              const std::optional<base::Secret>& password) {
  (void)username, (void)password;
  return request;
}

}  // namespace lyceo::session
