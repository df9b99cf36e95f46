#include "support/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "framework/app.hpp"
#include "framework/backend_host.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace cdptest {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct Chromium::Connection {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  websocket::stream<asio::ip::tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> outgoing;  // touched on the io thread only
  bool failed = false;

  // Writes the oldest outgoing message, then the next, until none is left or a write fails.
  void write_front() {
    ws.async_write(asio::buffer(outgoing.front()), [this](beast::error_code ec, std::size_t) {
      outgoing.pop_front();
      if (!ec && !outgoing.empty())
        write_front();
      else if (ec)
        outgoing.clear();
    });
  }
};

namespace {

std::string chromium_path() {
  if (const char* named = ::getenv("LYCEO_CHROMIUM"); named && *named)
    return named;
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(candidate, X_OK) == 0)
      return candidate;
  return {};
}

// The processes of session `sid` that still run (not those that ended and wait to be reaped).
std::vector<pid_t> live_members(pid_t sid) {
  std::vector<pid_t> live;
  for (pid_t pid : proctest::all_pids())
    if (auto stat = proctest::stat_of(pid);
        stat && stat->sid == sid && stat->state != 'Z' && stat->state != 'X')
      live.push_back(pid);
  return live;
}

// Ends the browser `pid`, which leads a session of its own, and every helper process in that
// session: the renderers, the GPU and utility processes and the zygotes outlive a browser that only
// its own process group was told to end.
void end_session(pid_t pid) {
  if (pid <= 0)
    return;
  ::kill(-pid, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (int i = 0; i < 250; ++i) {
    const auto live = live_members(pid);
    if (live.empty())
      return;
    for (pid_t member : live)
      ::kill(member, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void write_report(pid_t pid, const std::string& profile) {
  const char* report = ::getenv("CDPTEST_REPORT");
  if (report && *report)
    std::ofstream(report) << pid << "\n" << profile << "\n";
}

}  // namespace

std::string unavailable_text(const std::string& why) {
  return "headless Chromium cannot start here (" + why + "); install the distribution's chromium package";
}

std::expected<std::shared_ptr<Chromium>, std::string> Chromium::shared() {
  static std::mutex mutex;
  static std::shared_ptr<Chromium> browser;
  static std::optional<std::string> failure;
  static std::once_flag stop_at_exit;
  std::lock_guard lock(mutex);
  if (browser)
    return browser;
  if (failure)
    return std::unexpected(*failure);
  auto launched = launch();
  if (!launched) {
    failure = launched.error();
    return std::unexpected(*failure);
  }
  browser = std::shared_ptr<Chromium>(std::move(*launched));
  // Tabs' backends live in applications that hold them in a cycle, so the last reference may never
  // go: the browser is stopped at exit whoever holds it.
  std::call_once(stop_at_exit, [] {
    std::atexit([] {
      if (browser)
        browser->stop();
    });
  });
  return browser;
}

std::expected<std::unique_ptr<Chromium>, std::string> Chromium::launch() {
  const std::string program = chromium_path();
  if (program.empty())
    return std::unexpected("no chromium program found");
  std::string profile_template = (fs::temp_directory_path() / "cdptest-XXXXXX").string();
  if (::mkdtemp(profile_template.data()) == nullptr)
    return std::unexpected("no temporary folder for the browser profile");
  std::unique_ptr<Chromium> browser(new Chromium());
  browser->profile_ = profile_template;

  std::vector<std::string> args = {program,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + browser->profile_,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-extensions",
                                   "--disable-dev-shm-usage",
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--disable-backgrounding-occluded-windows",
                                   "--mute-audio",
                                   "--window-size=1000,750",
                                   "about:blank"};
  const std::vector<char*> argv = proctest::c_strings(args);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  // A session of its own: every helper the browser starts stays in it, so all of them can be found
  // and ended.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0)
    return std::unexpected("could not start " + program);
  browser->pid_ = pid;
  write_report(pid, browser->profile_);

  // The browser writes its port and the browser target's path once it listens.
  const fs::path port_file = fs::path(browser->profile_) / "DevToolsActivePort";
  std::string port;
  std::string path;
  // Generous, for a busy machine: the wait ends as soon as the port is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      browser->pid_ = -1;
      return std::unexpected(program + " exited at start");
    }
    std::ifstream in(port_file);
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty() && !path.empty())
      break;
    port.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port.empty())
    return std::unexpected(program + " did not open its DevTools port");

  browser->connection_ = std::make_unique<Connection>();
  auto& c = *browser->connection_;
  try {
    asio::ip::tcp::resolver resolver(c.io);
    asio::connect(c.ws.next_layer(), resolver.resolve("127.0.0.1", port));
    c.ws.read_message_max(256 * 1024 * 1024);
    c.ws.handshake("127.0.0.1:" + port, path);
    c.ws.text(true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("DevTools connection failed: ") + e.what());
  }
  browser->reader_ = std::thread([b = browser.get()] { b->read_loop(); });
  return browser;
}

Chromium::~Chromium() {
  stop();
}

void Chromium::stop() {
  std::call_once(stopped_, [this] {
    if (connection_) {
      asio::post(connection_->io, [c = connection_.get()] {
        beast::error_code ec;
        c->ws.next_layer().close(ec);
        c->work.reset();
      });
      if (reader_.joinable())
        reader_.join();
      std::map<std::uint64_t, ReplyHandler> waiting;
      {
        std::lock_guard lock(mutex_);
        connection_->failed = true;
        waiting.swap(waiting_);
      }
      for (auto& [id, done] : waiting)
        if (done)
          done(std::unexpected("DevTools connection closed"));
    }
    end_session(pid_);
    pid_ = -1;
    if (!profile_.empty()) {
      // Nothing writes into the profile any more; a second pass takes what a dying helper left.
      std::error_code ec;
      for (int i = 0; i < 3 && fs::exists(profile_, ec); ++i)
        fs::remove_all(profile_, ec);
    }
  });
}

void Chromium::read_loop() {
  auto& c = *connection_;
  std::function<void()> read_next = [&] {
    c.ws.async_read(c.buffer, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        std::map<std::uint64_t, ReplyHandler> waiting;
        {
          std::lock_guard lock(mutex_);
          c.failed = true;
          waiting.swap(waiting_);
        }
        for (auto& [id, done] : waiting)
          if (done)
            done(std::unexpected("DevTools connection closed"));
        c.work.reset();
        return;
      }
      std::string text = beast::buffers_to_string(c.buffer.data());
      c.buffer.consume(c.buffer.size());
      boost::system::error_code parse_error;
      json::value message = json::parse(text, parse_error);
      if (!parse_error && message.is_object()) {
        auto& object = message.as_object();
        if (auto* id = object.if_contains("id")) {
          ReplyHandler done;
          {
            std::lock_guard lock(mutex_);
            auto it = waiting_.find(id->to_number<std::uint64_t>());
            if (it != waiting_.end()) {
              done = std::move(it->second);
              waiting_.erase(it);
            }
          }
          if (done) {
            if (auto* error = object.if_contains("error"))
              done(std::unexpected(json::serialize(*error)));
            else
              done(object.contains("result") ? object.at("result") : json::value(json::object()));
          }
        } else if (auto* method = object.if_contains("method"); method && method->is_string()) {
          std::vector<EventHandler> handlers;
          {
            std::lock_guard lock(mutex_);
            handlers = handlers_;
          }
          static const json::object no_params;
          const json::object* params = object.contains("params") && object.at("params").is_object()
                                           ? &object.at("params").as_object()
                                           : &no_params;
          std::string session;
          if (auto* s = object.if_contains("sessionId"); s && s->is_string())
            session = std::string(s->as_string());
          for (auto& handler : handlers)
            handler(std::string(method->as_string()), *params, session);
        }
      }
      read_next();
    });
  };
  read_next();
  c.io.run();
}

void Chromium::send(std::string method, json::object params, std::string session, ReplyHandler done) {
  json::object message;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (connection_->failed) {
      if (done)
        done(std::unexpected("DevTools connection closed"));
      return;
    }
    id = next_id_++;
    waiting_[id] = done ? std::move(done) : ReplyHandler([](Reply) {});
  }
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (!session.empty())
    message["sessionId"] = session;
  asio::post(connection_->io, [c = connection_.get(), text = json::serialize(message)]() mutable {
    c->outgoing.push_back(std::move(text));
    if (c->outgoing.size() == 1)
      c->write_front();
  });
}

Chromium::Reply Chromium::call(std::string method, json::object params, std::string session,
                               std::chrono::milliseconds wait) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  const std::string name = method;
  send(std::move(method), std::move(params), std::move(session),
       [promise](Reply reply) { promise->set_value(std::move(reply)); });
  if (future.wait_for(wait) != std::future_status::ready)
    return std::unexpected("no reply to " + name);
  return future.get();
}

void Chromium::on_event(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

// ---------------------------------------------------------------------------------------------------

namespace {

// The engine tells DevTools of no title change, so an observer in a world of its own (it shares the
// page's DOM, not its script globals) reports each new document title through a binding, after the
// change, as the engine's title notice does.
constexpr std::string_view kTitleWorld = "cdptest";
constexpr std::string_view kTitleBinding = "__cdptestTitle";
constexpr std::string_view kTitleObserver =
    "(function(){var last=null;function check(){var t=document.title;if(t!==last){last=t;__cdptestTitle(t);}}"
    "new MutationObserver(check).observe(document,{subtree:true,childList:true,characterData:true});"
    "document.addEventListener('DOMContentLoaded',check);})();";

}  // namespace

CdpBackend::CdpBackend(std::shared_ptr<Chromium> browser) : browser_(std::move(browser)) {
  std::weak_ptr<bool> alive = alive_;
  browser_->on_event(
      [this, alive](const std::string& method, const json::object& params, const std::string& session) {
        if (alive.expired() || method != "Runtime.bindingCalled" ||
            params.at("name").as_string() != kTitleBinding)
          return;
        const std::string title(params.at("payload").as_string());
        std::string label;
        {
          std::lock_guard lock(mutex_);
          for (auto& [l, tab] : tabs_)
            if (tab.session == session) {
              tab.title = title;
              label = l;
            }
        }
        if (label.empty())
          return;
        {
          std::lock_guard sink_lock(sink_mutex_);
          if (title_sink_)
            title_sink_(label, title);
        }
        // The webview's own title hook, on the main thread, as the engine's notice reaches it.
        if (app_)
          (void)app_.run_on_main_thread([app = app_, label, title] {
            (void)framework::backend_host(app)->page_title_changed(label, title);
          });
      });
}

void CdpBackend::set_title_sink(TitleSink sink) {
  std::lock_guard lock(sink_mutex_);
  title_sink_ = std::move(sink);
}

CdpBackend::~CdpBackend() {
  set_title_sink({});
  alive_.reset();
  close_tabs();
}

void CdpBackend::close_tabs() {
  std::map<std::string, Tab, std::less<>> tabs;
  {
    std::lock_guard lock(mutex_);
    tabs.swap(tabs_);
  }
  for (auto& [label, tab] : tabs)
    (void)browser_->call("Target.closeTarget", {{"targetId", tab.target}});
}

void CdpBackend::attach(framework::AppHandle app) {
  app_ = std::move(app);
}

void CdpBackend::open_tab(const std::string& label, const std::string& url) {
  auto created = browser_->call("Target.createTarget", {{"url", "about:blank"}});
  if (!created)
    return;
  const std::string target(created->at("targetId").as_string());
  auto attached = browser_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached)
    return;
  const std::string session(attached->at("sessionId").as_string());
  {
    std::lock_guard lock(mutex_);
    tabs_[label] = Tab{target, session, "", "about:blank"};
  }
  (void)browser_->call("Page.enable", {}, session);
  (void)browser_->call("Runtime.enable", {}, session);
  (void)browser_->call("Runtime.addBinding", {{"name", kTitleBinding}, {"executionContextName", kTitleWorld}},
                       session);
  (void)browser_->call("Page.addScriptToEvaluateOnNewDocument",
                       {{"source", kTitleObserver}, {"worldName", kTitleWorld}}, session);
  (void)browser_->call("Emulation.setFocusEmulationEnabled", {{"enabled", true}}, session);
  (void)browser_->call("Emulation.setDeviceMetricsOverride",
                       {{"width", 1000}, {"height", 750}, {"deviceScaleFactor", 1}, {"mobile", false}},
                       session);
  if (auto webview = app_.get_webview(label))
    if (auto snapshot = webview->snapshot())
      for (auto& script : snapshot->options.initialization_scripts)
        (void)browser_->call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, session);
  (void)browser_->call("Page.navigate", {{"url", url}}, session);
}

void CdpBackend::window_notice(const framework::WindowNotice& notice) {
  if (!app_ || app_.get_window(notice.label))
    return;  // a window's own webview has no tab
  if (notice.op == "closed") {
    std::optional<Tab> tab;
    {
      std::lock_guard lock(mutex_);
      if (auto it = tabs_.find(notice.label); it != tabs_.end()) {
        tab = it->second;
        tabs_.erase(it);
      }
    }
    if (tab)
      browser_->send("Target.closeTarget", {{"targetId", tab->target}});
    return;
  }
  if (notice.op != "navigated")
    return;
  auto session = session_of(notice.label);
  if (!session) {
    open_tab(notice.label, notice.url);
    return;
  }
  browser_->send("Page.navigate", {{"url", notice.url}}, *session);
}

// The browser evaluates without a user gesture unless asked for one, and it is never asked.
void CdpBackend::eval(std::string_view webview, std::string_view script, framework::ScriptGesture) {
  if (auto session = session_of(webview))
    browser_->send("Runtime.evaluate", {{"expression", script}}, *session);
}

void CdpBackend::evaluate(std::string_view webview, std::string_view script, framework::ScriptGesture,
                          framework::ScriptCompletion done) {
  auto session = session_of(webview);
  if (!session) {
    done(std::unexpected(std::string("webview not found")));
    return;
  }
  auto shared_done = std::make_shared<framework::ScriptCompletion>(std::move(done));
  browser_->send("Runtime.evaluate",
                 {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, *session,
                 [shared_done](Chromium::Reply reply) {
                   if (!reply) {
                     (*shared_done)(std::unexpected(reply.error()));
                     return;
                   }
                   const auto& object = reply->as_object();
                   if (auto* exception = object.if_contains("exceptionDetails")) {
                     std::string text = "script failed";
                     if (auto* e = exception->as_object().if_contains("exception"))
                       if (auto* d = e->as_object().if_contains("description"); d && d->is_string())
                         text = std::string(d->as_string());
                     (*shared_done)(std::unexpected(text));
                     return;
                   }
                   const auto& result = object.at("result").as_object();
                   (*shared_done)(result.contains("value") ? json::serialize(result.at("value")) : "null");
                 });
}

std::optional<std::string> CdpBackend::session_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = tabs_.find(label);
  if (it == tabs_.end())
    return std::nullopt;
  return it->second.session;
}

bool CdpBackend::wait_loaded(std::string_view label, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto session = session_of(label)) {
      auto state = browser_->call("Runtime.evaluate",
                                  {{"expression", "document.readyState"}, {"returnByValue", true}}, *session);
      if (state && state->as_object().at("result").as_object().contains("value") &&
          state->as_object().at("result").at("value") == "complete" &&
          state->as_object().at("result").at("value").is_string()) {
        auto url = browser_->call("Runtime.evaluate",
                                  {{"expression", "location.href"}, {"returnByValue", true}}, *session);
        if (url && url->at("result").at("value").as_string() != "about:blank")
          return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace cdptest
