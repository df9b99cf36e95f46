#pragma once
// The libraries the program opens on its first call into them instead of at exec (app/lazy/), and
// the one rule for one that is missing or broken: the reason goes to the log, and the call answers
// its caller's error where it can. A function that can fail asks `unavailable` before its first call
// into such a library and answers the reason as its error; where no caller can take an error (a
// call that reaches a missing library all the same), the program ends through its quit flow.
//
// In a program that links these libraries directly (the test programs, other targets), every one of
// them is available and nothing is opened here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base::late {

// In the order of app/lazy/lazy_libraries.h.
enum class Library : unsigned {
  dbus,
  icu_uc,
  sqlite,
  cmark,
  cmark_extensions,
  spng,
  zip,
  brotli_dec,
  xcb,
  xcb_ewmh,
  xcb_screensaver,
  xcb_res,
};

// Opens `library` with every function the program calls in it, once; nullopt when it can be used,
// else why not ("<library>: <the loader's words>"), which is reported the first time.
std::optional<std::string> unavailable(Library library);

// The reason a library that its own code opens on first use (libcurl, libsecret) cannot be used,
// reported as the others' are: once, into the log. Its callers answer their error themselves.
void report(std::string_view why);

// The address of the data symbol `name` of `library` (an X extension's record), or null where the
// library cannot be opened or lacks it.
void* data_symbol(Library library, const char* name);

struct Handlers {
  std::function<void(std::string_view why)> report;         // into the log
  std::function<void(std::string_view why)> cannot_answer;  // start the quit flow
};
// Set by the program once its log and its quit flow exist; until then the reason goes to the
// standard error and a call that cannot be answered ends the process as the loader would have.
void set_handlers(Handlers handlers);

}  // namespace base::late
