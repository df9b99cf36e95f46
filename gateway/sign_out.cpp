#include "gateway/sign_out.hpp"

namespace lyceo_gateway::account {

runtime::Task<std::expected<void, AccountFailure>> sign_out(AccountClient, SharedSecret) {
  co_return std::unexpected(error_index(AccountOperation::SignOut, 500, std::nullopt, std::nullopt));
}

bool run_until(net::Url, net::Url, std::string, SharedSecret, std::chrono::milliseconds) {
  return false;
}

}  // namespace lyceo_gateway::account
