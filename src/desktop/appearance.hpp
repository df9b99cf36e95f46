#pragma once
// The dock-icon choice: its options and status (`dock_icon_status`, `dock_icon_update`) and the
// record in which the choice is kept between starts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace appearance {

enum class DockIconChoice { Default, Graphite, Indigo };
BOOST_DESCRIBE_ENUM(DockIconChoice, Default, Graphite, Indigo)
constexpr wire::Enum wire_traits(const DockIconChoice*) {
  return {
      .name = "DockIconChoice", .module = "verizorodar_uva::appearance", .rename_all = base::CaseRule::camel};
}

struct DockIconOption {
  DockIconChoice id = DockIconChoice::Default;
  std::string name;
  std::string image;
};
BOOST_DESCRIBE_STRUCT(DockIconOption, (), (id, name, image))
constexpr wire::Record wire_traits(const DockIconOption*) {
  return {
      .name = "DockIconOption", .module = "verizorodar_uva::appearance", .rename_all = base::CaseRule::camel};
}

struct DockIconStatus {
  bool supported = false;
  DockIconChoice selected = DockIconChoice::Default;
  std::vector<DockIconOption> options;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(DockIconStatus, (), (supported, selected, options, error))
constexpr wire::Record wire_traits(const DockIconStatus*) {
  return {
      .name = "DockIconStatus", .module = "verizorodar_uva::appearance", .rename_all = base::CaseRule::camel};
}

// The saved choice, read at start-up. "choice" is required; undeclared keys are refused.
struct Saved {
  DockIconChoice choice = DockIconChoice::Default;
};
BOOST_DESCRIBE_STRUCT(Saved, (), (choice))
constexpr wire::Record wire_traits(const Saved*) {
  return {.name = "Saved", .rename_all = base::CaseRule::camel, .deny_unknown_fields = true};
}

// Reads the saved file's text; only white space may follow the record.
std::expected<DockIconChoice, wire::Error> read_saved(std::string_view text);

}  // namespace appearance
