#pragma once
// Window decorations: the snap-layout overlay has no counterpart here, so showing it does nothing.

#include "framework/app.hpp"

namespace plugins::decorum {

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "decorum"; }
  bool on_invoke(framework::Invoke& invoke) override {
    if (invoke.command() != "show_snap_overlay")
      return false;
    invoke.resolver().resolve(nullptr);
    return true;
  }
};

}  // namespace plugins::decorum
