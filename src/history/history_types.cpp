// Out-of-line helpers of the computer-history wire types.

#include "history/computer_history_policy.hpp"

namespace computer_history::policy {

std::string preferences_file_text(const ComputerHistoryPreferences& preferences) {
  return wire::to_json(preferences);
}

}  // namespace computer_history::policy
