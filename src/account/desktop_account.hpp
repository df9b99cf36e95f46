#pragma once
// The desktop account: the account service's answer to GET "/api/me" and the result of
// `get_desktop_account`.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace desktop_account {

// "account" and "user" of Me. Undeclared keys are ignored; a repeated "id" is refused.
struct Account {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(Account, (), (id))
constexpr wire::Record wire_traits(const Account*) {
  return {.name = "Account"};
}

// Reply body of GET "/api/me". Undeclared keys are ignored; a repeated key is refused.
struct Me {
  bool authenticated = false;
  std::optional<Account> account;
  std::optional<Account> user;
};
BOOST_DESCRIBE_STRUCT(Me, (), (authenticated, account, user))
constexpr wire::Record wire_traits(const Me*) {
  return {.name = "Me"};
}

struct DesktopAccount {
  std::string account_id;
  std::string device_id;
  std::string revision;
};
BOOST_DESCRIBE_STRUCT(DesktopAccount, (), (account_id, device_id, revision))
constexpr wire::Record wire_traits(const DesktopAccount*) {
  return {.name = "DesktopAccount",
          .module = "verizorodar_uva::desktop_account",
          .rename_all = base::CaseRule::camel};
}

// The result of `get_desktop_account`: the record, or "null" without one.
std::string result_json(const std::optional<DesktopAccount>& account);

}  // namespace desktop_account
