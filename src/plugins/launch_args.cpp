#include "plugins/launch_args.hpp"

#include <fstream>
#include <iterator>

namespace plugins {

std::vector<std::string> own_launch_args() {
  // /proc keeps the vector exactly as exec received it, NUL-separated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!args.empty())
    args.erase(args.begin());
  return args;
}

}  // namespace plugins
