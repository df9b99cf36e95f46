#pragma once
// Panics: a bug-level failure that ends the current task, not the process.
//
// `base::panic` tells the installed hook (the logger writes the panic block to the log file) and then
// throws `Panic`. The async runtime turns any exception that escapes a task into a join error carrying
// its message, so a panic is contained to the task that hit it; a guarded mutex held at the time is
// poisoned by the unwinding.

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

struct PanicInfo {
  std::string_view message;
  std::source_location where;
};

// Installs the hook called before a panic unwinds; returns the previous one. The hook must not block.
using PanicHook = std::function<void(const PanicInfo&)>;
PanicHook set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The calling thread's name ("unnamed" when it has none of its own), and naming the calling thread.
std::string current_thread_name();
void set_current_thread_name(std::string_view name);

}  // namespace base
