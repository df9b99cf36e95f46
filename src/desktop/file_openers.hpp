#pragma once
// The applications that can open a path: the result of `list_openers` is an array of these.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace file_openers {

struct OpenerApp {
  std::string name;
  std::optional<std::string> icon;
  bool is_default = false;  // the key "default", which C++ keeps as a keyword
};
BOOST_DESCRIBE_STRUCT(OpenerApp, (), (name, icon, is_default))
constexpr wire::Record wire_traits(const OpenerApp*) {
  return wire::Record{
      .name = "OpenerApp", .module = "verizorodar_uva::file_openers", .rename_all = base::CaseRule::camel}
      .field("is_default", {.rename = "default"});
}

}  // namespace file_openers
