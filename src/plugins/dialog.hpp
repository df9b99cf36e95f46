#pragma once
// Native dialogs: message, ask, confirm, open and save. Each dialog runs on a thread of its own and
// its answer comes back through a callback, so neither the main thread nor a worker of the runtime
// (nor a thread of its blocking pool) waits on the user. The headless backend shows them to the driver.
//
// Every path the user picks in a save dialog is kept until a write uses it: a command that writes to
// a path a page names writes only to one of those, the places the user chose to save to, and only
// once for each choice.

#include <expected>
#include <functional>
#include <string_view>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"

namespace plugins::dialog {

// Shows a dialog; `done` is called once with the answer (`null` when it was dismissed). `kind` is
// "message", "ask", "confirm", "open" or "save". A backend that drops the dialog without answering
// drops `done` uncalled.
void show(const framework::AppHandle& app, framework::DialogRequest request,
          std::function<void(framework::Json)> done);

// The same, for code that only wants the dialog shown (its answer is dropped).
void show_and_forget(const framework::AppHandle& app, framework::DialogRequest request);

// The same, awaited on the async runtime without holding a thread: the answer, or Closed when the
// dialog went away without one.
runtime::Task<std::expected<framework::Json, runtime::Closed>> ask(framework::AppHandle app,
                                                                   framework::DialogRequest request);

// The answer as the page receives it: ask and confirm are true only for a true answer; open gives a
// path, a list of paths or null; save a path or null; message "Ok" (or the button the user chose).
framework::Json shape_answer(std::string_view kind, const framework::Json& answer, bool multiple);

// Whether `path` is, byte for byte, a path the user chose in one of this application's save dialogs
// during this run and that no write has used yet.
bool chosen_for_saving(const framework::AppHandle& app, std::string_view path);
// The same, and the choice is used up: true only for the first caller after the user chose it.
bool take_chosen_for_saving(const framework::AppHandle& app, std::string_view path);

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool on_invoke(framework::Invoke& invoke) override;
};

}  // namespace plugins::dialog
