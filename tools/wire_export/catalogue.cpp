#include "catalogue.hpp"

namespace tools {

void register_exported_types(wire::meta::Collection& types) {
  (void)types;  // no subsystem exports types yet
}

}  // namespace tools
