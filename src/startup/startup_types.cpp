// Out-of-line helpers of the start-up wire types.

#include "startup/init_channel.hpp"

std::string to_channel_json(const InitStep& step) {
  return wire::to_json(step);
}
