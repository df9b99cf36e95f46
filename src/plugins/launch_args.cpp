#include "plugins/launch_args.hpp"

#include "framework/app.hpp"

namespace plugins {

std::vector<std::string> own_launch_args() {
  std::vector<std::string> args = framework::command_line();
  if (!args.empty())
    args.erase(args.begin());
  return args;
}

}  // namespace plugins
