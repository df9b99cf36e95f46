#pragma once
// A real page engine for the tests of page scripts: headless Chromium from the distribution, driven
// over its DevTools protocol (JSON-RPC on one WebSocket), and a framework backend on top of it that
// gives every child webview a browser tab of its own.
//
// `Chromium::shared()` starts one browser per test program (a fresh tab per webview keeps tests
// apart) and stops it at exit, whoever still holds it: the browser and every helper process it
// started end, and its profile folder is removed. Where no browser can start, it answers why, and
// tests skip with that text; under CI (CI=true) they fail instead, so the engine tests cannot
// silently stop running there.
//
// With CDPTEST_REPORT naming a file, the launch writes the browser's process id (also its process
// group's and session's) and its profile folder there, one line each, so a test can check that a
// run leaves neither behind.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/backend.hpp"

namespace cdptest {

namespace json = boost::json;

// One DevTools connection to one browser process.
class Chromium {
 public:
  using Reply = std::expected<json::value, std::string>;  // a command's result, or its error text
  using ReplyHandler = std::function<void(Reply)>;
  // Every event: its method, its parameters and the session it belongs to (empty: the browser's).
  using EventHandler =
      std::function<void(const std::string& method, const json::object& params, const std::string& session)>;

  // The browser of this test program, started on first use; the error says why none could start.
  static std::expected<std::shared_ptr<Chromium>, std::string> shared();

  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Sends a command; `done` runs on the connection's reader thread and must not wait for another
  // reply.
  void send(std::string method, json::object params, std::string session = {}, ReplyHandler done = {});
  // Sends a command and waits for its reply (never from an event or reply handler).
  Reply call(std::string method, json::object params = {}, std::string session = {},
             std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Handlers run on the reader thread, in arrival order; they must not wait for replies.
  void on_event(EventHandler handler);
  // Closes the connection, ends the browser and its helpers and removes the profile folder; once
  // stopped, commands fail with "DevTools connection closed". Idempotent.
  void stop();

 private:
  Chromium() = default;
  static std::expected<std::unique_ptr<Chromium>, std::string> launch();
  void read_loop();

  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::once_flag stopped_;
  pid_t pid_ = -1;
  std::string profile_;
  std::thread reader_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, ReplyHandler> waiting_;
  std::vector<EventHandler> handlers_;
};

// The skip (or, under CI, failure) text when no browser can start.
std::string unavailable_text(const std::string& why);

// A framework backend whose child webviews are tabs of the shared browser. The webview's
// initialization scripts run at the start of every document, in every frame; `eval` hands a script
// to the tab without waiting; `evaluate` answers the script's value as JSON text. Title changes of a
// tab reach the webview's title hook on the main thread, and the title sink, if any, before that.
class CdpBackend final : public framework::Backend {
 public:
  explicit CdpBackend(std::shared_ptr<Chromium> browser);
  ~CdpBackend() override;

  void attach(framework::AppHandle app) override;
  void window_notice(const framework::WindowNotice& notice) override;
  void eval(std::string_view webview, std::string_view script, framework::ScriptGesture gesture) override;
  void evaluate(std::string_view webview, std::string_view script, framework::ScriptGesture gesture,
                framework::ScriptCompletion done) override;

  using TitleSink = std::function<void(const std::string& label, const std::string& title)>;
  // Who else sees title changes (on the reader thread) from now on; once this returns, the previous
  // sink is no longer called.
  void set_title_sink(TitleSink sink);
  // Closes every tab of this backend.
  void close_tabs();

  // The DevTools session of a webview's tab, for input the tests send as the user (mouse, keys).
  std::optional<std::string> session_of(std::string_view label) const;
  // Waits until the tab's document has finished loading.
  bool wait_loaded(std::string_view label, std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  struct Tab {
    std::string target;
    std::string session;
    std::string title;  // as last reported
    std::string url;
  };
  void open_tab(const std::string& label, const std::string& url);

  std::shared_ptr<Chromium> browser_;
  framework::AppHandle app_;
  mutable std::mutex mutex_;
  std::map<std::string, Tab, std::less<>> tabs_;  // by webview label
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::mutex sink_mutex_;  // held while the sink runs
  TitleSink title_sink_;
};

}  // namespace cdptest
