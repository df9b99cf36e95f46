#include "framework/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/result.hpp"
#include "framework/backend_host.hpp"
#include "framework/driver_client.hpp"
#include "framework/main_thread.hpp"
#include "wire/json.hpp"

namespace framework {

namespace {

namespace json = boost::json;

void report(std::string_view what) {
  std::fprintf(stderr, "headless driver: %.*s\n", int(what.size()), what.data());
}

// A request line longer than this is refused and the connection closed: nothing the driver speaks
// comes near it, and an unbounded line would grow without end.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
// A connection that stops reading is dropped once this many lines wait for it.
constexpr std::size_t kMaxQueuedLines = 100000;

// Every line goes out through our own writer, as the pages would receive it: numbers in the wire
// layout ("3.0", "1e16"), untyped objects with sorted keys. Values that a type already encoded are
// spliced in as they are, keeping their declared key order; the envelope keys stand in the
// documented order.
struct Member {
  std::string_view key;
  std::string json;
};
std::string line_of(std::initializer_list<Member> members) {
  std::string out = "{";
  for (const auto& m : members) {
    if (out.size() > 1)
      out.push_back(',');
    wire::append_string(out, m.key);
    out.push_back(':');
    out += m.json;
  }
  out.push_back('}');
  return out;
}
std::string text_of(std::string_view s) {
  std::string out;
  wire::append_string(out, s);
  return out;
}
std::string reply_line(const json::value& id, bool ok, std::string value_json) {
  return line_of({{"id", wire::write(id)}, {ok ? "ok" : "err", std::move(value_json)}});
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  void start_writer() {
    writer_ = std::thread([self = shared_from_this()] { self->write_loop(); });
  }

  void send(const json::value& v) { send_line(wire::write(v)); }
  void send_line(std::string line) {
    line.push_back('\n');
    {
      std::lock_guard lock(mutex_);
      if (closed_)
        return;
      // With nothing ahead of it the line goes out at once, as far as the socket takes it without
      // waiting: handing it to the writer would cost a thread's wake-up on every reply. The writer
      // sends whatever is left.
      if (queue_.empty() && !writing_) {
        std::size_t off = 0;
        while (off < line.size()) {
          ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno == EINTR)
            continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
          if (n <= 0) {
            closed_ = true;
            ::shutdown(fd_, SHUT_RDWR);
            break;
          }
          off += static_cast<std::size_t>(n);
        }
        if (closed_ || off == line.size()) {
          if (closed_)
            cv_.notify_all();
          return;
        }
        line.erase(0, off);
      }
      if (queue_.size() >= kMaxQueuedLines) {
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);
      } else {
        queue_.push_back(std::move(line));
      }
    }
    cv_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);
    cv_.notify_all();
  }

  // At stop: lines already queued (the reply to "quit", say) still go out, then the socket closes.
  void drain_and_close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id())
      writer_.join();
    ::shutdown(fd_, SHUT_RDWR);
  }

  void join() {
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id())
      writer_.join();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id())
      reader_.join();
    if (writer_.joinable())
      writer_.detach();
    if (reader_.joinable())
      reader_.detach();
  }

  int fd() const { return fd_; }
  std::atomic<bool> subscribed{false};
  std::thread reader_;

 private:
  void write_loop() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        writing_ = false;
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty())
          return;  // closed and drained
        line = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
      }
      std::size_t off = 0;
      while (off < line.size()) {
        ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          close();
          return;
        }
        off += static_cast<std::size_t>(n);
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool writing_ = false;  // the writer is sending a line it took from the queue
  std::thread writer_;
};

// How the driver has the page in a webview answer scripts evaluated for their value: with a value
// (the engine's answer is its JSON encoding), with an error, or not at all (a hung page).
struct ScriptRule {
  enum class Kind { result, error, hold } kind = Kind::result;
  std::string text;  // the JSON text of the value, or the error
};

struct HeldEvaluation {
  std::string webview;
  ScriptCompletion done;
};

// How the driver has a webview answer captures of its page: with a PNG the test set, with an error,
// or not at all (a page that never finishes its capture).
struct CaptureRule {
  enum class Kind { image, error, hold } kind = Kind::image;
  std::vector<std::uint8_t> png;
  std::string error;
};
struct HeldCapture {
  std::string webview;
  CaptureCompletion done;
};

struct PendingDialog {
  std::uint64_t id;
  DialogRequest request;
  DialogAnswer answer;
};

json::value snapshot_json(const WindowSnapshot& w, const std::vector<WebviewSnapshot>& all) {
  json::array webviews;
  for (auto& l : w.webviews)
    for (auto& wv : all)
      if (wv.label == l)
        webviews.push_back(json::object{{"label", wv.label},
                                        {"url", wv.url},
                                        {"visible", wv.visible},
                                        {"zoom", wv.zoom},
                                        {"x", wv.position.x},
                                        {"y", wv.position.y},
                                        {"width", wv.size.width},
                                        {"height", wv.size.height}});
  return json::object{{"label", w.label},
                      {"url", w.url},
                      {"visible", w.visible},
                      {"focused", w.focused},
                      {"minimized", w.minimized},
                      {"maximized", w.maximized},
                      {"fullscreen", w.fullscreen},
                      {"title", w.title},
                      {"width", w.size.width},
                      {"height", w.size.height},
                      {"x", w.position.x},
                      {"y", w.position.y},
                      {"webviews", std::move(webviews)}};
}

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend(EnvLookup env, ShownBoundsLookup shown, ShownBoundsLookup shown_webviews)
      : env_(std::move(env)), shown_(std::move(shown)), shown_webviews_(std::move(shown_webviews)) {}
  ~HeadlessBackend() override { stop(); }

  void attach(AppHandle app) override { host_ = backend_host(app); }

  void start() override {
    auto path = env_ ? env_(kDriverSocketVariable) : std::nullopt;
    if (!path || path->empty())
      return;
    if (auto r = listen_on(*path); !r) {
      report(r.error());
      return;
    }
    driver_running_ = true;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  void stop() override {
    if (stopped_.exchange(true))
      return;
    if (listen_fd_ >= 0) {
      char b = 1;
      (void)!::write(wake_pipe_[1], &b, 1);
      if (accept_thread_.joinable())
        accept_thread_.join();
      ::close(listen_fd_);
      ::close(wake_pipe_[0]);
      ::close(wake_pipe_[1]);
      listen_fd_ = -1;
      remove_socket();
    }
    std::list<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(mutex_);
      conns.swap(connections_);
    }
    for (auto& c : conns)
      c->drain_and_close();
    for (auto& c : conns)
      c->join();
    std::deque<PendingDialog> dialogs;
    {
      std::lock_guard lock(mutex_);
      dialogs.swap(dialogs_);
    }
    for (auto& d : dialogs)
      d.answer(nullptr);
    std::vector<HeldEvaluation> held;
    std::vector<HeldCapture> held_captures;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      held_captures.swap(held_captures_);
    }
  }

  void window_notice(const WindowNotice& n) override {
    notify(line_of({{"notice", text_of("window")},
                    {"op", text_of(n.op)},
                    {"label", text_of(n.label)},
                    {"url", text_of(n.url)}}));
  }
  void page_event(const Event& e) override {
    // A typed emit carries its own encoding; a page's text is passed on compact, as its value.
    std::string payload = !e.source && !e.payload_json.empty() ? e.payload_json : wire::write(e.payload);
    std::string target = e.target ? text_of(*e.target) : std::string("null");
    if (e.source)
      notify(line_of({{"notice", text_of("event")},
                      {"event", text_of(e.name)},
                      {"target", std::move(target)},
                      {"payload", std::move(payload)},
                      {"source", text_of(*e.source)}}));
    else
      notify(line_of({{"notice", text_of("event")},
                      {"event", text_of(e.name)},
                      {"target", std::move(target)},
                      {"payload", std::move(payload)}}));
  }
  // The driver plays the page: it is told every script, and whether the program lent it a gesture
  // is the program's own affair.
  void eval(std::string_view webview, std::string_view script, ScriptGesture) override {
    notify(
        line_of({{"notice", text_of("eval")}, {"webview", text_of(webview)}, {"script", text_of(script)}}));
  }
  void channel_message(std::string_view webview, std::uint64_t channel, const Json& message) override {
    channel_json(webview, channel, wire::write(message));
  }
  void channel_json(std::string_view webview, std::uint64_t channel, const std::string& message) override {
    notify(line_of({{"notice", text_of("channel")},
                    {"webview", text_of(webview)},
                    {"channel", std::to_string(channel)},
                    {"message", message}}));
  }
  std::optional<std::expected<void, std::string>> open_url(std::string_view url) override {
    if (!driver_running_ || stopped_)
      return std::nullopt;
    {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(url);
    }
    notify(line_of({{"notice", text_of("open")}, {"url", text_of(url)}}));
    return std::expected<void, std::string>{};
  }
  void evaluate(std::string_view webview, std::string_view script, ScriptGesture,
                ScriptCompletion done) override {
    notify(line_of(
        {{"notice", text_of("evaluate")}, {"webview", text_of(webview)}, {"script", text_of(script)}}));
    std::optional<ScriptRule> rule;
    {
      std::lock_guard lock(mutex_);
      if (auto it = script_rules_.find(webview); it != script_rules_.end())
        rule = it->second;
      if (rule && rule->kind == ScriptRule::Kind::hold && !stopped_) {
        held_.push_back({std::string(webview), std::move(done)});
        return;
      }
    }
    if (!rule || rule->kind == ScriptRule::Kind::hold)
      done(std::unexpected(std::string(kNoScriptEngine)));
    else
      answer(*rule, done);
  }

  void capture_preview(std::string_view webview, CaptureCompletion done) override {
    notify(line_of({{"notice", text_of("capture")}, {"webview", text_of(webview)}}));
    std::optional<CaptureRule> rule;
    {
      std::lock_guard lock(mutex_);
      if (auto it = capture_rules_.find(webview); it != capture_rules_.end())
        rule = it->second;
      if (rule && rule->kind == CaptureRule::Kind::hold && !stopped_) {
        held_captures_.push_back({std::string(webview), std::move(done)});
        return;
      }
    }
    if (!rule || rule->kind == CaptureRule::Kind::hold)
      done(std::unexpected(std::string(kNoCaptureEngine)));
    else if (rule->kind == CaptureRule::Kind::image)
      done(rule->png);
    else
      done(std::unexpected(rule->error));
  }

  void show_dialog(const DialogRequest& request, DialogAnswer answer) override {
    if (!driver_running_ || stopped_) {
      // Nobody can answer a headless dialog without a driver: it counts as dismissed.
      answer(nullptr);
      return;
    }
    // Told under the lock a new subscriber takes to be shown the open dialogs, so that each dialog
    // reaches each subscriber once.
    std::lock_guard lock(mutex_);
    std::uint64_t id = ++next_dialog_;
    dialogs_.push_back({id, request, std::move(answer)});
    notify_locked(wire::write(dialog_notice(dialogs_.back())));
  }

 private:
  static void answer(const ScriptRule& rule, ScriptCompletion& done) {
    if (rule.kind == ScriptRule::Kind::result)
      done(rule.text);
    else
      done(std::unexpected(rule.text));
  }

  // Sets (or with none, forgets) the webview's rule. Evaluations the page held are answered by the
  // new rule, as a page that catches up would; forgetting the rule drops them unanswered.
  void set_script_rule(const std::string& webview, std::optional<ScriptRule> rule) {
    std::vector<HeldEvaluation> released;
    {
      std::lock_guard lock(mutex_);
      if (rule)
        script_rules_[webview] = *rule;
      else
        script_rules_.erase(webview);
      if (rule && rule->kind == ScriptRule::Kind::hold)
        return;
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->webview == webview) {
          released.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (rule)
      for (auto& h : released)
        answer(*rule, h.done);
  }

  // Sets (or with none, forgets) the webview's capture rule; captures held so far are answered by a
  // new rule that answers, and dropped unanswered when the rule is forgotten.
  void set_capture_rule(const std::string& webview, std::optional<CaptureRule> rule) {
    std::vector<HeldCapture> released;
    {
      std::lock_guard lock(mutex_);
      if (rule)
        capture_rules_[webview] = *rule;
      else
        capture_rules_.erase(webview);
      if (rule && rule->kind == CaptureRule::Kind::hold)
        return;
      for (auto it = held_captures_.begin(); it != held_captures_.end();) {
        if (it->webview == webview) {
          released.push_back(std::move(*it));
          it = held_captures_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (rule)
      for (auto& h : released) {
        if (rule->kind == CaptureRule::Kind::image)
          h.done(rule->png);
        else
          h.done(std::unexpected(rule->error));
      }
  }

  // A page's own event in a webview, raised on the main thread as an engine raises it; the reply is
  // what the program's hooks made of it.
  static std::expected<json::value, json::value> page_event_of(BackendHost& host, const json::object& req,
                                                               std::string webview, std::string event) {
    auto str = [&](std::string_view key) -> std::optional<std::string> {
      const json::value* f = req.if_contains(key);
      if (f && f->is_string())
        return std::string(f->as_string());
      return std::nullopt;
    };
    auto failed = [](const std::string& e) { return std::unexpected(json::value(e)); };
    if (event == "navigation") {
      auto url = str("url");
      if (!url)
        return std::unexpected(json::value("a navigation needs \"url\""));
      auto r = Webview(host.handle(), webview).navigate_if_permitted(WebviewUrl::external(*url));
      if (!r)
        return failed(r.error());
      return json::value(*r);
    }
    if (event == "title") {
      auto title = str("title");
      if (!title)
        return std::unexpected(json::value("a title change needs \"title\""));
      if (auto r = host.page_title_changed(webview, *title); !r)
        return failed(r.error());
      return json::value(true);
    }
    if (event == "new_window") {
      auto url = str("url");
      if (!url)
        return std::unexpected(json::value("a new-window request needs \"url\""));
      if (auto r = host.page_new_window(webview, *url); !r)
        return failed(r.error());
      return json::value(true);
    }
    if (event == "load_started" || event == "load_finished") {
      auto url = str("url");
      if (!url)
        return std::unexpected(json::value("a page load needs \"url\""));
      PageLoadEvent load{
          event == "load_started" ? PageLoadEvent::Kind::started : PageLoadEvent::Kind::finished, *url};
      if (auto r = host.page_load_event(webview, std::move(load)); !r)
        return failed(r.error());
      return json::value(true);
    }
    if (event == "download_started" || event == "download_finished") {
      auto url = str("url");
      if (!url)
        return std::unexpected(json::value("a download needs \"url\""));
      DownloadEvent download;
      download.kind =
          event == "download_started" ? DownloadEvent::Kind::started : DownloadEvent::Kind::finished;
      download.url = *url;
      if (auto path = str("path"))
        download.path = std::filesystem::path(*path);
      const json::value* success = req.if_contains("success");
      download.success = success && success->is_bool() && success->get_bool();
      auto r = host.page_download(webview, std::move(download));
      if (!r)
        return failed(r.error());
      json::value path = nullptr;
      if (r->first.path)
        path = json::value(r->first.path->string());
      return json::value(json::object{{"path", std::move(path)}, {"proceed", r->second}});
    }
    return std::unexpected(json::value(fmt::format("unknown page event \"{}\"", event)));
  }

  static json::object dialog_notice(const PendingDialog& d) {
    return json::object{{"notice", "dialog"},           {"dialog", d.id},
                        {"kind", d.request.kind},       {"title", d.request.title},
                        {"message", d.request.message}, {"options", d.request.options}};
  }

  void notify(const std::string& line) {
    std::lock_guard lock(mutex_);
    notify_locked(line);
  }
  void notify_locked(const std::string& line) {
    for (auto& c : connections_)
      if (c->subscribed.load())
        c->send_line(line);
  }

  std::expected<void, std::string> listen_on(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path))
      return std::unexpected("the driver socket path is too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    // A path in use is taken only from a program that has gone (a socket nobody listens on): one that
    // still answers keeps its socket, and this program runs without a driver.
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!bound && errno == EADDRINUSE) {
      if (auto stale = stale_socket(path, addr); !stale) {
        ::close(fd);
        return std::unexpected(stale.error());
      }
      ::unlink(path.c_str());
      bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    // Owner-only right after bind; a connection that slips in before the chmod is still refused by the
    // peer-credential check in accept_loop.
    std::optional<base::FileIdentity> own;
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
        !(own = base::file_identity(path))) {
      auto err = fmt::format("cannot listen on {}: {}", path, std::strerror(errno));
      ::close(fd);
      return std::unexpected(err);
    }
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
      ::close(fd);
      return std::unexpected("pipe failed");
    }
    listen_fd_ = fd;
    socket_path_ = path;
    socket_id_ = *own;
    return {};
  }

  // Whether the socket at `path` is left over from a program that has gone; why it may not be taken
  // otherwise.
  static std::expected<void, std::string> stale_socket(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return {};  // gone meanwhile
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(fmt::format("{} exists and is not a socket", path));
    // Without waiting: a listener whose queue is full still answers.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
      return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    const int answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int why = errno;
    ::close(probe);
    if (answered != 0 && why == ECONNREFUSED)
      return {};
    if (answered == 0 || why == EAGAIN || why == EINPROGRESS)
      return std::unexpected(fmt::format(
          "another program is driven through {}: give this one a driver socket path of its own", path));
    return std::unexpected(fmt::format("cannot tell whether {} is in use: {}", path, std::strerror(why)));
  }

  // Removes the socket unless another program's has taken its path since.
  void remove_socket() const { base::remove_if_same_file(socket_path_, socket_id_); }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents)
        return;
      if (!(fds[0].revents & POLLIN))
        continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      // Only the user who runs the program may drive it.
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        continue;
      }
      // A driver that stops reading cannot hold the writer (and so the exit) for long.
      timeval send_timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
      auto conn = std::make_shared<Connection>(fd);
      conn->start_writer();
      std::lock_guard lock(mutex_);
      if (stopped_) {
        conn->close();
        conn->join();
        return;
      }
      connections_.push_back(conn);
      // Started under the lock, so the reader cannot reach its own clean-up before it is stored.
      conn->reader_ = std::thread([this, conn] { read_loop(conn); });
    }
  }

  void read_loop(const std::shared_ptr<Connection>& conn) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(conn->fd(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        auto nl = buf.find('\n', start);
        if (nl == std::string::npos)
          break;
        std::string_view line(buf.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r')
          line.remove_suffix(1);
        if (!line.empty())
          handle_line(conn, line);
        start = nl + 1;
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {
        conn->send_line(reply_line(nullptr, false, text_of("request line too long")));
        break;
      }
    }
    conn->close();
    bool mine = false;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(connections_.begin(), connections_.end(), conn);
      if (it != connections_.end()) {
        connections_.erase(it);
        mine = true;
      }
    }
    // A connection that ended by itself cleans up after itself; at stop, `stop` joins it instead.
    if (mine)
      conn->join();
  }

  void handle_line(const std::shared_ptr<Connection>& conn, std::string_view line) {
    // The strict reader, by the rules a page's IPC call is read with: the values reach commands and
    // listeners as the pages sent them, with no parser default of its own in between.
    auto parsed = wire::parse_request(line);
    if (!parsed || !parsed->is_object()) {
      conn->send_line(
          reply_line(nullptr, false,
                     text_of(parsed ? "expected an object" : "invalid JSON: " + parsed.error().message)));
      return;
    }
    json::value v = std::move(*parsed);
    auto& req = v.as_object();
    json::value id = req.contains("id") ? req.at("id") : json::value(nullptr);
    auto reply_ok = [conn, id](const json::value& ok) {
      conn->send_line(reply_line(id, true, wire::write(ok)));
    };
    auto reply_err = [conn, id](const json::value& err) {
      conn->send_line(reply_line(id, false, wire::write(err)));
    };
    if (!id.is_number())
      return reply_err("a request needs a numeric id");
    auto str = [&](std::string_view key) -> std::optional<std::string> {
      const json::value* f = req.if_contains(key);
      if (f && f->is_string())
        return std::string(f->as_string());
      return std::nullopt;
    };
    auto host = host_.lock();
    if (!host)
      return reply_err("the application has ended");
    const json::value* op_v = req.if_contains("op");
    std::string op = op_v && op_v->is_string() ? std::string(op_v->as_string()) : "";

    if (op == "invoke") {
      auto webview = str("webview");
      auto cmd = str("cmd");
      if (!webview || !cmd)
        return reply_err("invoke needs \"webview\" and \"cmd\"");
      json::value* args = req.if_contains("args");
      // A page's raw byte payload travels as base64 text under "bytes", in place of "args".
      const json::value* bytes_text = req.if_contains("bytes");
      std::optional<InvokeBytes> bytes;
      if (bytes_text) {
        if (args)
          return reply_err("invoke takes \"args\" or \"bytes\", not both");
        auto decoded = bytes_text->is_string() ? driver_bytes_from_text(bytes_text->get_string())
                                               : base::fail("expected a string");
        if (!decoded)
          return reply_err(json::string("invalid \"bytes\": " + decoded.error()));
        bytes = std::move(*decoded);
      }
      // A call from a frame inside the page names the frame's origin; without it the call is the
      // top-level page's own.
      std::string frame_origin;
      if (const json::value* origin = req.if_contains("origin")) {
        if (!origin->is_string() || origin->get_string().empty())
          return reply_err("invalid \"origin\": expected an origin");
        frame_origin = std::string(origin->get_string());
      }
      std::weak_ptr<Connection> weak = conn;
      InvokeResolver resolver(
          [weak, id](bool ok, Json value) {
            if (auto c = weak.lock())
              c->send_line(reply_line(id, ok, wire::write(value)));
          },
          [weak, id](std::string json) {
            if (auto c = weak.lock())
              c->send_line(reply_line(id, true, std::move(json)));
          });
      if (bytes)
        host->invoke_bytes_from_webview(*webview, *cmd, std::move(*bytes), std::move(resolver),
                                        std::move(frame_origin));
      else
        host->invoke_from_webview(*webview, std::move(*cmd),
                                  args ? std::move(*args) : json::value(json::object()), std::move(resolver),
                                  std::move(frame_origin));
    } else if (op == "windows") {
      auto webviews = host->webview_snapshots();
      if (shown_webviews_)
        for (auto& wv : webviews)
          if (auto shown = shown_webviews_(wv.label)) {
            wv.size = shown->size;
            wv.position = shown->position;
          }
      json::array out;
      for (auto& w : host->window_snapshots()) {
        if (auto shown = shown_ ? shown_(w.label) : std::nullopt) {
          w.size = shown->size;
          w.position = shown->position;
        }
        out.push_back(snapshot_json(w, webviews));
      }
      reply_ok(std::move(out));
    } else if (op == "webview") {
      // The headless record of one webview: URL, zoom and the scripts evaluated in it.
      auto label = str("webview");
      auto snap = label ? host->webview_snapshot(*label) : std::nullopt;
      if (!snap)
        return reply_err("webview not found");
      json::array evaluated, init;
      for (auto& s : snap->evaluated)
        evaluated.emplace_back(s);
      for (auto& s : snap->options.initialization_scripts)
        init.emplace_back(s);
      reply_ok(json::object{{"label", snap->label},
                            {"window", snap->window_label},
                            {"url", snap->url},
                            {"title", snap->title},
                            {"zoom", snap->zoom},
                            {"visible", snap->visible},
                            {"x", snap->position.x},
                            {"y", snap->position.y},
                            {"width", snap->size.width},
                            {"height", snap->size.height},
                            {"evaluated", std::move(evaluated)},
                            {"initScripts", std::move(init)},
                            {"defaultContextMenus", snap->platform.default_context_menus_enabled}});
    } else if (op == "monitors") {
      // The desktop's displays: replaced when the request gives "monitors", then listed.
      auto rect_of = [](const json::value* v) -> std::optional<PhysicalRect> {
        if (!v || !v->is_array() || v->as_array().size() != 4)
          return std::nullopt;
        std::int64_t n[4];
        for (std::size_t i = 0; i < 4; ++i) {
          const auto& e = v->as_array()[i];
          if (!e.is_int64() && !e.is_uint64())
            return std::nullopt;
          n[i] = e.is_int64() ? e.as_int64() : static_cast<std::int64_t>(e.as_uint64());
          if (i < 2 ? (n[i] < INT32_MIN || n[i] > INT32_MAX) : (n[i] < 0 || n[i] > UINT32_MAX))
            return std::nullopt;
        }
        return PhysicalRect{static_cast<std::int32_t>(n[0]), static_cast<std::int32_t>(n[1]),
                            static_cast<std::uint32_t>(n[2]), static_cast<std::uint32_t>(n[3])};
      };
      if (const json::value* given = req.if_contains("monitors")) {
        if (!given->is_array())
          return reply_err("invalid \"monitors\": expected an array");
        std::vector<Monitor> monitors;
        for (const auto& m : given->as_array()) {
          const json::object* o = m.if_object();
          auto area = o ? rect_of(o->if_contains("area")) : std::nullopt;
          auto work = o ? rect_of(o->if_contains("workArea")) : std::nullopt;
          const json::value* scale = o ? o->if_contains("scale") : nullptr;
          if (!area || !work || !scale || !scale->is_number())
            return reply_err(
                "invalid monitor: expected {\"area\":[x,y,w,h],\"workArea\":[x,y,w,h],\"scale\":N}");
          const json::value* name = o->if_contains("name");
          monitors.push_back({.name = name && name->is_string()
                                          ? std::string(name->as_string())
                                          : "headless-" + std::to_string(monitors.size() + 1),
                              .area = *area,
                              .work_area = *work,
                              .scale_factor = scale->to_number<double>()});
        }
        host->set_monitors(std::move(monitors));
      }
      auto rect_json = [](const PhysicalRect& r) { return json::array{r.x, r.y, r.width, r.height}; };
      json::array out;
      for (const auto& m : host->monitors())
        out.push_back(json::object{{"name", m.name},
                                   {"area", rect_json(m.area)},
                                   {"workArea", rect_json(m.work_area)},
                                   {"scale", m.scale_factor}});
      reply_ok(std::move(out));
    } else if (op == "subscribe") {
      // Dialogs opened before anyone listened are shown to the new subscriber. Under the lock a new
      // dialog is told under: a dialog opened meanwhile is either shown here or told to it, not both.
      std::lock_guard lock(mutex_);
      conn->subscribed = true;
      reply_ok(true);
      for (auto& d : dialogs_)
        conn->send(dialog_notice(d));
    } else if (op == "emit") {
      auto webview = str("webview");
      auto event = str("event");
      if (!webview || !event)
        return reply_err("emit needs \"webview\" and \"event\"");
      if (!host->webview_snapshot(*webview))
        return reply_err("webview not found");
      const json::value* payload = req.if_contains("payload");
      // Its text too: a typed listener reads a page's payload as text, where a repeated key is seen.
      auto payload_text = wire::member_text(line, "payload");
      host->handle().emit_from_page(*webview, *event, payload ? *payload : json::value(nullptr),
                                    str("target"), payload_text ? std::string(*payload_text) : std::string());
      reply_ok(true);
    } else if (op == "close") {
      auto window = str("window");
      if (!window)
        return reply_err("close needs \"window\"");
      if (!host->window_snapshot(*window))
        return reply_err("window not found");
      reply_ok(true);
      (void)host->request_close(*window);
    } else if (op == "quit") {
      reply_ok(true);  // queued first: the exit may close this connection right away
      host->request_exit(std::nullopt);
    } else if (op == "navigate") {
      auto webview = str("webview");
      auto url = str("url");
      if (!webview || !url)
        return reply_err("navigate needs \"webview\" and \"url\"");
      if (auto r = Webview(host->handle(), *webview).navigate(WebviewUrl::external(*url)); !r)
        return reply_err(json::value(r.error()));
      reply_ok(true);
    } else if (op == "fetch") {
      auto url = str("url");
      if (!url)
        return reply_err("fetch needs \"url\"");
      SchemeRequest sr;
      sr.url = *url;
      sr.method = str("method").value_or("GET");
      sr.body = str("body").value_or("");
      sr.webview_label = str("webview").value_or("");
      auto resp = host->fetch_scheme(sr);
      if (!resp)
        return reply_err("no scheme serves this URL");
      json::array headers;
      for (auto& [k, hv] : resp->headers)
        headers.push_back(json::array{json::value(k), json::value(hv)});
      reply_ok(json::object{{"status", resp->status}, {"headers", std::move(headers)}, {"body", resp->body}});
    } else if (op == "opened") {
      // The web addresses handed to the browser so far, oldest first.
      json::array urls;
      {
        std::lock_guard lock(mutex_);
        for (const auto& url : opened_)
          urls.emplace_back(url);
      }
      reply_ok(std::move(urls));
    } else if (op == "evaluate") {
      // A script evaluated for its value in a webview, by whichever page engine plays it (with a real
      // engine, the page itself; headless, the answer set with "answer_scripts"). The reply waits for
      // the answer: a page that never answers leaves the request unanswered.
      auto webview = str("webview");
      auto script = str("script");
      if (!webview || !script)
        return reply_err("evaluate needs \"webview\" and \"script\"");
      std::weak_ptr<Connection> weak = conn;
      // The driver stands in for the person at the desk, so its scripts may carry the person's
      // gesture in our own pages (never in a site's).
      auto requested =
          host->evaluate(*webview, *script, ScriptGesture::own_page, [weak, id](ScriptResult result) {
            if (auto c = weak.lock())
              c->send_line(result ? reply_line(id, true, *result)
                                  : reply_line(id, false, text_of(result.error())));
          });
      if (!requested)
        return reply_err(json::value(requested.error()));
    } else if (op == "answer_scripts") {
      // How the page in a webview answers the scripts evaluated for their value from now on.
      auto webview = str("webview");
      if (!webview)
        return reply_err("answer_scripts needs \"webview\"");
      const json::value* result = req.if_contains("result");
      const json::value* error = req.if_contains("error");
      const json::value* hold = req.if_contains("hold");
      if ((result != nullptr) + (error != nullptr) + (hold != nullptr) > 1)
        return reply_err("answer_scripts takes one of \"result\", \"error\" and \"hold\"");
      std::optional<ScriptRule> rule;
      if (result) {
        rule = ScriptRule{ScriptRule::Kind::result, wire::write(*result)};
      } else if (error) {
        if (!error->is_string())
          return reply_err("invalid \"error\": expected a string");
        rule = ScriptRule{ScriptRule::Kind::error, std::string(error->get_string())};
      } else if (hold) {
        if (!hold->is_bool() || !hold->get_bool())
          return reply_err("invalid \"hold\": expected true");
        rule = ScriptRule{ScriptRule::Kind::hold, {}};
      }
      set_script_rule(*webview, std::move(rule));
      reply_ok(true);
    } else if (op == "page") {
      // What the page in a webview does: navigates, changes its title, asks for a new window,
      // downloads, starts or finishes loading.
      auto webview = str("webview");
      auto event = str("event");
      if (!webview || !event)
        return reply_err("page needs \"webview\" and \"event\"");
      auto answered = call_on_main_thread(host->handle(), [&host, &req, &webview, &event] {
        return page_event_of(*host, req, *webview, *event);
      });
      if (!answered)
        return reply_err(json::value(std::string(to_string(answered.error()))));
      if (!*answered)
        return reply_err(answered->error());
      reply_ok(**answered);
    } else if (op == "answer_captures") {
      // How the page in a webview answers captures from now on: with this PNG (base64), an error, not
      // at all; none of them: nobody plays the page.
      auto webview = str("webview");
      if (!webview)
        return reply_err("answer_captures needs \"webview\"");
      const json::value* png = req.if_contains("png");
      const json::value* error = req.if_contains("error");
      const json::value* hold = req.if_contains("hold");
      if ((png != nullptr) + (error != nullptr) + (hold != nullptr) > 1)
        return reply_err("answer_captures takes one of \"png\", \"error\" and \"hold\"");
      std::optional<CaptureRule> rule;
      if (png) {
        auto decoded =
            png->is_string() ? driver_bytes_from_text(png->get_string()) : base::fail("expected a string");
        if (!decoded)
          return reply_err(json::string("invalid \"png\": " + decoded.error()));
        rule = CaptureRule{CaptureRule::Kind::image, std::move(*decoded), {}};
      } else if (error) {
        if (!error->is_string())
          return reply_err("invalid \"error\": expected a string");
        rule = CaptureRule{CaptureRule::Kind::error, {}, std::string(error->get_string())};
      } else if (hold) {
        if (!hold->is_bool() || !hold->get_bool())
          return reply_err("invalid \"hold\": expected true");
        rule = CaptureRule{CaptureRule::Kind::hold, {}, {}};
      }
      set_capture_rule(*webview, std::move(rule));
      reply_ok(true);
    } else if (op == "answer_dialog") {
      const json::value* answer = req.if_contains("answer");
      const json::value* which = req.if_contains("dialog");
      std::optional<PendingDialog> found;
      {
        std::lock_guard lock(mutex_);
        for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
          bool match = !which || (which->is_number() && which->to_number<double>() == double(it->id));
          if (match) {
            found = std::move(*it);
            dialogs_.erase(it);
            break;
          }
        }
      }
      if (!found)
        return reply_err("no dialog is open");
      found->answer(answer ? *answer : json::value(nullptr));
      reply_ok(true);
    } else {
      reply_err(json::value(fmt::format("unknown op \"{}\"", op)));
    }
  }

  EnvLookup env_;
  ShownBoundsLookup shown_;
  ShownBoundsLookup shown_webviews_;
  std::weak_ptr<BackendHost> host_;  // the core, which owns this backend
  std::atomic<bool> driver_running_{false};
  std::atomic<bool> stopped_{false};
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::string socket_path_;
  base::FileIdentity socket_id_{};  // of the socket file we made
  std::thread accept_thread_;
  std::mutex mutex_;  // connections, dialogs and script answers; a leaf lock (only queueing happens under it)
  std::list<std::shared_ptr<Connection>> connections_;
  std::deque<PendingDialog> dialogs_;
  std::uint64_t next_dialog_ = 0;
  std::vector<std::string> opened_;  // addresses handed to the browser, while a driver was attached
  std::map<std::string, ScriptRule, std::less<>> script_rules_;
  std::vector<HeldEvaluation> held_;
  std::map<std::string, CaptureRule, std::less<>> capture_rules_;
  std::vector<HeldCapture> held_captures_;
};

}  // namespace

std::shared_ptr<Backend> make_headless_backend(EnvLookup env, ShownBoundsLookup shown,
                                               ShownBoundsLookup shown_webviews) {
  return std::make_shared<HeadlessBackend>(env ? std::move(env) : process_env(), std::move(shown),
                                           std::move(shown_webviews));
}

std::expected<std::shared_ptr<Backend>, std::string> backend_from_env(EnvLookup env) {
  if (!env)
    env = process_env();
  auto name = env(kBackendVariable);
  if (!name || name->empty() || *name == "headless")
    return make_headless_backend(std::move(env));
  return std::unexpected(fmt::format("unknown backend \"{}\" (only \"headless\" exists)", *name));
}

}  // namespace framework
