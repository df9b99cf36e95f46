#pragma once
// Process control: exit and restart through the application's exit path (both may be held back by
// the run-event callback).

#include "framework/app.hpp"

namespace plugins::process {

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool on_invoke(framework::Invoke& invoke) override;
};

}  // namespace plugins::process
