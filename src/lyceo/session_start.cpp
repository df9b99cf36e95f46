#include "lyceo/session_start.hpp"

namespace lyceo::session {

void start(const framework::AppHandle& app) {
  (void)app;
}

}  // namespace lyceo::session
