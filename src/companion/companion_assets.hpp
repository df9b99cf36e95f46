#pragma once
// The pet-folder picker's result (`companion_pick_assets`): this record, or null when no folder was
// taken.

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace companion_assets {

struct CompanionAssetBundle {
  std::string directory;
  std::string manifest;
  std::string image;
};
BOOST_DESCRIBE_STRUCT(CompanionAssetBundle, (), (directory, manifest, image))
constexpr wire::Record wire_traits(const CompanionAssetBundle*) {
  return {.name = "CompanionAssetBundle",
          .module = "verizorodar_uva::companion_assets",
          .rename_all = base::CaseRule::camel};
}

// The command's result text: the record, or "null".
std::string result_json(const std::optional<CompanionAssetBundle>& bundle);

}  // namespace companion_assets
