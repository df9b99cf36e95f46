#pragma once
// The arguments this process was started with, program name left out: what a launch hands to the
// single-instance and deep-link facilities when the builder was given none.

#include <string>
#include <vector>

namespace plugins {

std::vector<std::string> own_launch_args();

}  // namespace plugins
