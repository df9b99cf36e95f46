#pragma once
// The asset table the bundler generated from the front-end folder; defined by the generated index
// (target lyceo::embedded_assets), which only the executable and the tests link.

#include "config/assets.hpp"

namespace config {

const EmbeddedAssets& embedded_assets();

}  // namespace config
