// The process entry. The proxy bypass is merged before anything else runs, while the process has a
// single thread; the application is assembled after it.

#include "shell/lib.hpp"
#include "startup/proxy_bypass.hpp"

int main() {
  startup::merge_proxy_bypass();
  return lib::run();
}
