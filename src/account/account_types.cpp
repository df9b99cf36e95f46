// Out-of-line helpers of the desktop-account wire types.

#include "account/desktop_account.hpp"

namespace desktop_account {

std::string result_json(const std::optional<DesktopAccount>& account) {
  return account ? wire::to_json(*account) : std::string("null");
}

}  // namespace desktop_account
