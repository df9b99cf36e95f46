#include "computer/control_restore.hpp"

namespace computer::control {

std::expected<ComputerControlStatus, std::string> load_status(const framework::AppHandle& app) {
  (void)app;
  return ComputerControlStatus{};
}

void announce_state(const framework::AppHandle& app, const ComputerControlStatus& status) {
  (void)app;
  (void)status;
}

}  // namespace computer::control
