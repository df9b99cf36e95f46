#pragma once
// Page events: DOM events raised inside one chosen window by evaluating a one-line script that
// dispatches a CustomEvent on `window` with a JSON payload as its `detail`. Used for notices that page
// code listens for with an ordinary DOM listener (shortcut changes, companion-window notices); the
// framework's own events do not travel this way.
//
// The payload is placed inside script text, so "<", ">", U+2028 and U+2029 in it are written as JSON
// escapes: the script can then neither close a script element nor break a line, and the value the page
// reads is unchanged.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "wire/wire.hpp"

namespace page_event {

// Why a page event could not be handed to its window. Each sender turns these into its own sentence.
enum class ErrorKind {
  encoding,   // the name or the payload could not be written as JSON text
  no_window,  // no window has the target label
  refused,    // the target's check refused it (the text is the check's own sentence)
  posting,    // the window no longer accepts scripts (it is closing or closed)
};

struct Error {
  ErrorKind kind = ErrorKind::encoding;
  std::string message;
};

// Joins the event name (written as a JSON string) and the payload's compact JSON text into the
// script, escaping the payload as described above. Fails when either text is not valid UTF-8.
std::expected<std::string, Error> script_from_json(std::string_view name, std::string_view payload_json);

// The script for `payload`, any value the JSON writer can encode (a described struct, a
// boost::json::value, ...).
template <class T>
std::expected<std::string, Error> script(std::string_view name, const T& payload) {
  std::string text;
  text.reserve(128);
  try {
    wire::append_json(text, payload);
  } catch (const wire::EncodeError& e) {
    return std::unexpected(Error{ErrorKind::encoding, e.what()});
  }
  return script_from_json(name, text);
}

// A check of the target window before the script is posted (the main-window guard, for the senders
// that require it): nothing, or its refusal sentence.
using WindowCheck = std::function<std::expected<void, std::string>(const framework::Window&)>;

// Looks the window up by label, checks it when `check` is set, and posts the script for evaluation in
// its own webview. Returns once the script has been handed to the window; the result of the script is
// never awaited or read. Nothing is retried or kept for a window created later. Any thread.
std::expected<void, Error> dispatch_script(const framework::AppHandle& app, std::string_view label,
                                           const std::expected<std::string, Error>& script,
                                           const WindowCheck& check = {});

template <class T>
std::expected<void, Error> dispatch(const framework::AppHandle& app, std::string_view label,
                                    std::string_view name, const T& payload, const WindowCheck& check = {}) {
  return dispatch_script(app, label, script(name, payload), check);
}

}  // namespace page_event
