#pragma once
// The SSH tunnels' shared state, registered empty by the start-up; the SSH commands fill it.

#include <map>
#include <string>

#include "base/mutex.hpp"

namespace ssh {

struct SshState {
  base::Mutex<std::map<std::string, std::string>> tunnels;  // by tunnel id: its local address
};
using Tunnels = SshState;

}  // namespace ssh
