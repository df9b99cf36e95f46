#include "account/private_storage.hpp"

namespace private_storage {

// No private workspace is ever opened on this platform: the record stays empty for the whole run.
bool root_is_set() {
  return false;
}

}  // namespace private_storage
