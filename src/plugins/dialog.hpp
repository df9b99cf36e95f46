#pragma once
// Native dialogs: message, ask, confirm, open and save. Each dialog runs on a thread of its own and
// its answer comes back through a channel, so neither the main thread nor a worker waits on the user.
// The headless backend shows them to the driver.

#include <future>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace plugins::dialog {

// Shows a dialog; the answer arrives as `null` when it was dismissed. `kind` is "message", "ask",
// "confirm", "open" or "save".
std::future<framework::Json> show(const framework::AppHandle& app, framework::DialogRequest request);

// The answer as the page receives it: ask and confirm are true only for a true answer; open gives a
// path, a list of paths or null; save a path or null; message "Ok" (or the button the user chose).
framework::Json shape_answer(std::string_view kind, const framework::Json& answer, bool multiple);

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool on_invoke(framework::Invoke& invoke) override;
};

}  // namespace plugins::dialog
