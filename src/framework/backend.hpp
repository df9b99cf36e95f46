#pragma once
// What a backend does for the framework core. The core keeps the windows, webviews and their state;
// the backend shows them (or, headless, records them and tells the driver). Every call may come from
// any thread and must return without waiting for the main thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace framework {

// "created", "shown", "hidden", "focused", "closed" or "navigated".
struct WindowNotice {
  std::string op;
  std::string label;
  std::string url;
};

struct DialogRequest {
  std::string kind;  // "message", "ask", "confirm", "open", "save"
  std::string title;
  std::string message;
  Json options;  // the rest of the request (buttons, filters, default path, ...)
};
// Called once with the user's answer (null when the dialog was dismissed).
using DialogAnswer = std::function<void(Json answer)>;

// An image on the clipboard: straight (not premultiplied) RGBA, rows from the top.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// The most pixels an image read from the clipboard may have (4096 x 4096): a larger one is refused
// with its own error rather than decoded.
inline constexpr std::uint64_t kMostClipboardPixels = 4096ull * 4096ull;
inline constexpr std::string_view kClipboardImageTooLarge =
    "The clipboard's image is too large (more than 16777216 pixels)";

// An image read: none when the clipboard holds no image (or its holder did not answer in time), an
// error when the image it holds is refused (kClipboardImageTooLarge).
using ClipboardImageRead = std::expected<std::optional<ClipboardImage>, std::string>;

// The desktop's own clipboard, shared with every other program, where a backend reaches one. Any
// thread may call. A read waits for whichever program holds the clipboard, within a bounded time:
// the requests answer through their callback (on the toolkit's thread, without holding the caller);
// the blocking reads wait on another thread and answer nothing on the toolkit's own.
class PlatformClipboard {
 public:
  virtual ~PlatformClipboard() = default;
  virtual std::expected<void, std::string> write_text(std::string text) = 0;
  // Nothing when the clipboard holds no text (or its holder did not answer).
  virtual std::optional<std::string> read_text() = 0;
  // The caller has checked that the pixels match the size.
  virtual std::expected<void, std::string> write_image(ClipboardImage image) = 0;
  // Nothing as well for an image that is refused.
  virtual std::optional<ClipboardImage> read_image() = 0;
  virtual void clear() = 0;
  // The reads as requests: `answer` is called once, with what the blocking read would answer.
  virtual void request_text(std::function<void(std::optional<std::string>)> answer) { answer(read_text()); }
  virtual void request_image(std::function<void(ClipboardImageRead)> answer) {
    answer(ClipboardImageRead(read_image()));
  }
};

// The window requests a platform can refuse; the core asks the backend before it carries one out.
enum class WindowRequest { create, show, unminimize, set_focus, is_visible };

inline constexpr std::string_view kNoScriptEngine = "no page engine runs scripts in this backend";
inline constexpr std::string_view kNoCaptureEngine = "no page engine captures pages in this backend";

class Backend {
 public:
  virtual ~Backend() = default;
  // At build, before the plugins are initialised.
  virtual void attach(AppHandle app) { (void)app; }
  // When the loop starts and after it ended.
  virtual void start() {}
  virtual void stop() {}

  // A platform with an event loop of its own (a toolkit's) runs the main thread's loop in it: when
  // this answers true, `run_main_loop` takes the place of the framework's loop on the main thread.
  // It calls `run_jobs` whenever `wake_main_loop` was called (from any thread) and returns once
  // `run_jobs` answered false (the application stops).
  virtual bool runs_main_loop() const { return false; }
  virtual void run_main_loop(std::function<bool()> run_jobs) { (void)run_jobs; }
  virtual void wake_main_loop() {}

  virtual void window_notice(const WindowNotice& notice) { (void)notice; }
  // A window's or webview's record changed (its title, size, zoom, ... whatever the change was); a
  // backend that shows it reads the record again. Called from any thread, after the change.
  virtual void window_changed(std::string_view label) { (void)label; }
  virtual void webview_changed(std::string_view label) { (void)label; }
  // An event on its way to the pages (`event.target` set for emit_to).
  virtual void page_event(const Event& event) { (void)event; }
  // A script run in a webview, and one evaluated for its value in a webview that exists (a backend
  // without a page engine answers the error below). `gesture` says whether the script may carry the
  // user's gesture: a backend whose engine lends one lends it only for ScriptGesture::own_page, and
  // only while the page the webview has committed is of the application's own origin.
  virtual void eval(std::string_view webview, std::string_view script, ScriptGesture gesture) {
    (void)webview;
    (void)script;
    (void)gesture;
  }
  virtual void evaluate(std::string_view webview, std::string_view script, ScriptGesture gesture,
                        ScriptCompletion done) {
    (void)webview;
    (void)script;
    (void)gesture;
    done(std::unexpected(std::string(kNoScriptEngine)));
  }
  // Captures the whole visible webview as a PNG file. A backend without a page engine answers the
  // error below.
  virtual void capture_preview(std::string_view webview, CaptureCompletion done) {
    (void)webview;
    done(std::unexpected(std::string(kNoCaptureEngine)));
  }
  virtual void channel_message(std::string_view webview, std::uint64_t channel, const Json& message) {
    (void)webview;
    (void)channel;
    (void)message;
  }
  // A message already encoded as JSON text; a backend that takes only values gets it read back.
  virtual void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message);
  // A message for the channel that the document `document` of `webview` made (InvokeMessage::document;
  // empty where the call named none). A backend whose pages have documents of their own delivers it
  // to that document only, and drops it once the document is gone; the others take it as above.
  virtual void document_channel_json(std::string_view webview, std::string_view document,
                                     std::uint64_t channel, const std::string& message);
  // Whether the platform carries out `request` for the window `label`: the error is the platform's
  // text. The headless backend refuses nothing.
  virtual std::expected<void, std::string> window_request(WindowRequest request, std::string_view label) {
    (void)request;
    (void)label;
    return {};
  }
  // Hands a web address to the desktop's default browser when the backend stands in for the desktop
  // itself; nothing: the system's opener program is started as usual. The headless backend takes the
  // address while a driver is attached (the driver plays the user, browser included) and tells it.
  virtual std::optional<std::expected<void, std::string>> open_url(std::string_view url) {
    (void)url;
    return std::nullopt;
  }
  // The desktop's clipboard; none where the backend has no desktop (the clipboard facility keeps its
  // in-process one then).
  virtual std::shared_ptr<PlatformClipboard> clipboard() { return nullptr; }
  // Shows a native dialog; blocking is allowed (each dialog has a thread of its own).
  virtual void show_dialog(const DialogRequest& request, DialogAnswer answer) {
    (void)request;
    answer(nullptr);
  }
};

}  // namespace framework
