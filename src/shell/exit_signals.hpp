#pragma once
// SIGINT and SIGTERM as the desktop's request to exit. On Linux the session manager, a terminal's
// Ctrl-C and `kill` all ask a program to end this way; the application answers the first signal as
// it answers its own quit (the quit checkpoint, the local service stopped, exit code 0). Should that
// hang, a second signal ends the process at once with 128 + the signal's number.
//
// The handler only counts and writes one byte to a pipe; a thread of the watcher's own reads it and
// runs the quit request, so nothing but async-signal-safe calls happen in the handler. Handlers reset
// to the default in child programs, so the local service keeps its own answer to the signals.

#include <functional>
#include <thread>

namespace shell {

class ExitSignals {
 public:
  using OnFirst = std::function<void(int signal)>;

  // Installs the handlers; `on_first` runs once, on the watcher's thread, for the first signal. With
  // `exit_on_second` false a second signal is only recorded (tests). One watcher at a time.
  explicit ExitSignals(OnFirst on_first, bool exit_on_second = true);
  // Puts the previous handlers back and ends the watcher's thread.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // The second signal's number once one came while `exit_on_second` was false; 0 before.
  int second_signal() const;

 private:
  int read_fd_ = -1;
  std::thread watcher_;
};

// "SIGINT", "SIGTERM", or "signal N".
const char* signal_name(int signal);

}  // namespace shell
