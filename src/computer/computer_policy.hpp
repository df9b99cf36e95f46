#pragma once
// The computer-use access preferences: "computer-access.json" and the preference commands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace computer::policy {

inline constexpr std::string_view preferences_file = "computer-access.json";

// Every key may be left out (the defaults below); undeclared keys are refused.
struct ComputerPreferences {
  bool control_enabled = false;
  bool locked_use_enabled = false;  // accepted by the owner only together with control_enabled
  bool appshots_enabled = false;
  std::vector<std::string> allowed_apps;
  bool all_apps = false;
  std::uint32_t consent_revision = 0;  // 0: no consent accepted
};
BOOST_DESCRIBE_STRUCT(ComputerPreferences, (),
                      (control_enabled, locked_use_enabled, appshots_enabled, allowed_apps, all_apps,
                       consent_revision))
constexpr wire::Record wire_traits(const ComputerPreferences*) {
  return {.name = "ComputerPreferences",
          .module = "verizorodar_uva::computer::policy",
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true,
          .default_all = true};
}

}  // namespace computer::policy
