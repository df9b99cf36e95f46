#pragma once
// The sidebar material: argument `mode` of `sidebar_material_update` and the material status.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace material {

enum class MaterialMode { Light, Dark };
BOOST_DESCRIBE_ENUM(MaterialMode, Light, Dark)
constexpr wire::Enum wire_traits(const MaterialMode*) {
  return {.name = "MaterialMode", .module = "verizorodar_uva::material", .rename_all = base::CaseRule::camel};
}

// The result of `sidebar_material_status` and `sidebar_material_update`.
struct MaterialStatus {
  bool supported = false;
  bool requested = false;
  bool active = false;
  bool reduce_transparency = false;
  MaterialMode mode = MaterialMode::Light;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(MaterialStatus, (), (supported, requested, active, reduce_transparency, mode, error))
constexpr wire::Record wire_traits(const MaterialStatus*) {
  return {
      .name = "MaterialStatus", .module = "verizorodar_uva::material", .rename_all = base::CaseRule::camel};
}

}  // namespace material
