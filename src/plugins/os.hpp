#pragma once
// Operating-system information, read from the running system.

#include <string>

#include "framework/app.hpp"

namespace plugins::os {

std::string os_type();   // "linux"
std::string platform();  // "linux"
std::string family();    // "unix"
std::string version();   // the kernel release
std::string arch();      // "x86_64", "aarch64", ...
std::string locale();    // a BCP 47 tag from LC_ALL / LC_MESSAGES / LANG, "" when none
std::string hostname();

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "os"; }
  bool on_invoke(framework::Invoke& invoke) override;
};

}  // namespace plugins::os
