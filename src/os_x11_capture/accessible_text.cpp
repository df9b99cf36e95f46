// The walk over libatspi.

#include "os_x11_capture/accessible_text.hpp"

#include <deque>
#include <memory>

#include <atspi/atspi.h>

namespace os::x11_capture {

namespace {

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr)
      g_object_unref(p);
  }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using Text = std::unique_ptr<gchar, GFree>;

// One reply of the accessibility bus: what an application that stopped answering may cost before the
// walk's own time ends it. The slack at start is the same: a window is captured well after its start.
constexpr gint bus_reply_ms = 700;

class Error {
 public:
  ~Error() {
    if (error_ != nullptr)
      g_error_free(error_);
  }
  GError** out() {
    clear();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  void clear() {
    if (error_ != nullptr)
      g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

std::expected<void, std::string> connect_bus() {
  static const int status = [] {
    const int s = atspi_init();
    atspi_set_timeout(bus_reply_ms, bus_reply_ms);
    return s;
  }();
  if (status != 0 && status != 1)
    return std::unexpected(std::string(bus_failed_text));
  return {};
}

std::optional<std::string> name_of(AtspiAccessible* node) {
  Error error;
  Text name(atspi_accessible_get_name(node, error.out()));
  if (error || !name)
    return std::nullopt;
  return std::string(name.get());
}

// The window's node: the application with the process id, then its top-level node with the title.
Node find_window(const WindowMatch& match) {
  Node desktop(atspi_get_desktop(0));
  if (!desktop)
    return nullptr;
  Error error;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), error.out());
  if (error)
    return nullptr;
  for (gint i = 0; i < apps; ++i) {
    Node app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (error || !app)
      continue;
    const guint pid = atspi_accessible_get_process_id(app.get(), error.out());
    if (error || pid != match.pid)
      continue;
    const gint windows = atspi_accessible_get_child_count(app.get(), error.out());
    if (error)
      continue;
    Node only;
    for (gint w = 0; w < windows; ++w) {
      Node window(atspi_accessible_get_child_at_index(app.get(), w, error.out()));
      if (error || !window)
        continue;
      if (match.title && name_of(window.get()) == *match.title)
        return window;
      if (windows == 1)
        only = std::move(window);
    }
    if (!match.title && only)
      return only;
  }
  return nullptr;
}

}  // namespace

std::expected<AccessibleText, std::string> read_accessible_text(const WindowMatch& match, const Check& check,
                                                                const Limits& limits) {
  const auto started = std::chrono::steady_clock::now();
  const auto out_of_time = [&] { return std::chrono::steady_clock::now() - started > limits.walk_time; };
  if (auto ok = connect_bus(); !ok)
    return std::unexpected(ok.error());
  Node root = find_window(match);
  if (!root)
    return std::unexpected(std::string(mismatch_text));

  struct Item {
    Node node;
    std::size_t depth;
  };
  std::deque<Item> queue;
  queue.push_back({std::move(root), 0});
  TextCollector collector(limits);
  std::size_t count = 0;
  Error error;
  while (!queue.empty()) {
    ++count;
    if (count > limits.max_nodes || out_of_time() || collector.full()) {
      collector.truncated = true;
      break;
    }
    if (auto ok = check(); !ok)
      return std::unexpected(ok.error());
    Item item = std::move(queue.front());
    queue.pop_front();
    AtspiAccessible* node = item.node.get();

    const guint pid = atspi_accessible_get_process_id(node, error.out());
    if (error) {
      collector.truncated = true;
      continue;
    }
    const AtspiRole role = atspi_accessible_get_role(node, error.out());
    if (error) {
      collector.truncated = true;
      continue;
    }
    std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(node));
    const bool showing = states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
    if (pid != match.pid || role == ATSPI_ROLE_PASSWORD_TEXT || !showing)
      continue;
    if (auto name = name_of(node))
      collector.append(*name);

    const gint children = atspi_accessible_get_child_count(node, error.out());
    if (error) {
      collector.truncated = true;
      continue;
    }
    // Containers may repeat their descendants' text, so only leaves are read.
    if (children == 0) {
      std::unique_ptr<AtspiText, Unref> text(atspi_accessible_get_text_iface(node));
      if (text) {
        Text value(atspi_text_get_text(text.get(), 0, static_cast<gint>(limits.range_chars), error.out()));
        if (!error && value)
          collector.append(value.get());
      }
    }
    if (item.depth >= limits.max_depth) {
      collector.truncated = true;
      continue;
    }
    for (gint i = 0; i < children; ++i) {
      if (queue.size() + count >= limits.max_nodes || out_of_time()) {
        collector.truncated = true;
        break;
      }
      Node child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (error || !child) {
        collector.truncated = true;
        continue;
      }
      queue.push_back({std::move(child), item.depth + 1});
    }
  }
  if (auto ok = check(); !ok)
    return std::unexpected(ok.error());
  return AccessibleText{.text = collector.text(), .truncated = collector.truncated};
}

}  // namespace os::x11_capture
