// The walk over libatspi.

#include "os_x11_capture/accessible_text.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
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
  static const int status = atspi_init();
  if (status != 0 && status != 1)
    return std::unexpected(std::string(bus_failed_text));
  return {};
}

// The walk's time, which every call on the bus draws on: an application that stopped answering may
// hold one call for at most one reply's wait, and never past the end of the walk's time.
class Budget {
 public:
  explicit Budget(const Limits& limits)
      : end_(std::chrono::steady_clock::now() + limits.walk_time), reply_(limits.bus_reply) {}
  bool spent() const { return std::chrono::steady_clock::now() >= end_; }
  // Sets the wait of the next call to what is left; false (and no call may be made) once nothing is.
  bool arm() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    const auto wait =
        static_cast<gint>(std::clamp<std::int64_t>(std::min(left, reply_).count(), 1, G_MAXINT));
    atspi_set_timeout(wait, wait);
    return true;
  }

 private:
  std::chrono::steady_clock::time_point end_;
  std::chrono::milliseconds reply_;
};

std::optional<std::string> name_of(AtspiAccessible* node, const Budget& budget) {
  if (!budget.arm())
    return std::nullopt;
  Error error;
  Text name(atspi_accessible_get_name(node, error.out()));
  if (error || !name)
    return std::nullopt;
  return std::string(name.get());
}

struct Extents {
  std::int64_t left, top, right, bottom;
};

// The node's rectangle on the screen; none when it has no component or did not answer (`answered`
// then says which).
std::optional<Extents> extents_of(AtspiAccessible* node, const Budget& budget, bool& answered) {
  answered = false;
  std::unique_ptr<AtspiComponent, Unref> component(atspi_accessible_get_component_iface(node));
  if (!component) {
    answered = true;
    return std::nullopt;
  }
  if (!budget.arm())
    return std::nullopt;
  Error error;
  std::unique_ptr<AtspiRect, decltype(&g_free)> rect(
      atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out()), &g_free);
  if (error || !rect)
    return std::nullopt;
  answered = true;
  // A negative size counts as none (the right and bottom edges are then the left and top ones).
  return Extents{.left = rect->x,
                 .top = rect->y,
                 .right = std::int64_t{rect->x} + std::max(rect->width, 0),
                 .bottom = std::int64_t{rect->y} + std::max(rect->height, 0)};
}

bool within(const Extents& e, const WindowMatch& w) {
  return e.right > e.left && e.bottom > e.top && e.left >= w.left && e.top >= w.top && e.right <= w.right &&
         e.bottom <= w.bottom;
}

// The toolkit does not know where the node is: it answers an origin of (-2^31, -2^31).
bool unplaced(const Extents& e) {
  return e.left == std::numeric_limits<std::int32_t>::min() &&
         e.top == std::numeric_limits<std::int32_t>::min();
}

// Nothing of the node is inside the window: scrolled out of view, or put far away to hide it. A node
// without a size says nothing of its place (a notebook's page with its tabs hidden answers
// (-1,-1,-1,-1) while its text is shown): it is neither inside nor outside, so it is taken as shown,
// and each node below it is judged by its own place. A node that says it is showing at no place is
// far away by this test, as it should be: a tree's rows scrolled out of view answer so.
bool outside(const Extents& e, const WindowMatch& w) {
  if (e.right <= e.left || e.bottom <= e.top)
    return false;
  return e.right < w.left || e.left >= w.right || e.bottom < w.top || e.top >= w.bottom;
}

// Whether the node is in the state; none when no time is left to ask or no answer came.
std::optional<bool> has_state(AtspiAccessible* node, AtspiStateType state, const Budget& budget) {
  if (!budget.arm())
    return std::nullopt;
  std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(node));
  // The library takes no error here: a call that failed (no reply in the time left, the node gone)
  // answers a set of "defunct" alone. That is no answer, not a node without the state; read as one,
  // a node of a chain left out unmarked would end the walk early as if it were whole.
  if (!states || atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT))
    return std::nullopt;
  return atspi_state_set_contains(states.get(), state);
}

// Whether a node's name is the window's title (or, for a title known only in part, begins with it).
bool named(const std::optional<std::string>& name, const WindowMatch& match) {
  if (!name || !match.title)
    return false;
  return match.title_cut ? name->starts_with(*match.title) : *name == *match.title;
}

// The window's node: the application with the process id, then its one top-level node with the
// title that is shown where the window is (or may be: a node that did not say where it is is not
// ruled out). None when no node, or more than one, fits; `out_of_time` when the walk's time ended
// before the lookup did.
Node find_window(const WindowMatch& match, const Budget& budget, bool& out_of_time) {
  out_of_time = false;
  const auto spent = [&] {
    out_of_time = true;
    return nullptr;
  };
  Node desktop(atspi_get_desktop(0));
  if (!desktop)
    return nullptr;
  if (!budget.arm())
    return spent();
  Error error;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), error.out());
  if (error)
    return nullptr;
  Node found;
  int fits = 0;
  for (gint i = 0; i < apps; ++i) {
    if (!budget.arm())
      return spent();
    Node app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (error || !app || !budget.arm())
      continue;
    const guint pid = atspi_accessible_get_process_id(app.get(), error.out());
    if (error || pid != match.pid || !budget.arm())
      continue;
    const gint windows = atspi_accessible_get_child_count(app.get(), error.out());
    if (error)
      continue;
    for (gint w = 0; w < windows; ++w) {
      if (!budget.arm())
        return spent();
      Node window(atspi_accessible_get_child_at_index(app.get(), w, error.out()));
      if (error || !window)
        continue;
      if (match.title ? !named(name_of(window.get(), budget), match) : windows != 1)
        continue;
      if (has_state(window.get(), ATSPI_STATE_SHOWING, budget) != true ||
          has_state(window.get(), ATSPI_STATE_ICONIFIED, budget) != false)
        continue;
      bool answered = false;
      const auto extents = extents_of(window.get(), budget, answered);
      if (extents ? !within(*extents, match) : answered)
        continue;
      ++fits;
      found = std::move(window);
    }
  }
  // A node left unread for lack of time might have been the window, or a second one that fits.
  if (budget.spent())
    return spent();
  if (fits != 1)
    return nullptr;
  return found;
}

}  // namespace

std::expected<AccessibleText, std::string> read_accessible_text(const WindowMatch& match, const Check& check,
                                                                const Limits& limits) {
  const Budget budget(limits);
  if (auto ok = connect_bus(); !ok)
    return std::unexpected(ok.error());
  bool out_of_time = false;
  Node root = find_window(match, budget, out_of_time);
  if (out_of_time) {
    // Nothing read in the time there was: the text is empty, and cut.
    if (auto ok = check(); !ok)
      return std::unexpected(ok.error());
    return AccessibleText{.text = {}, .truncated = true};
  }
  if (!root)
    return std::unexpected(std::string(mismatch_text));

  struct Item {
    Node node;
    std::size_t depth;
    bool parent_showing;
  };
  std::deque<Item> queue;
  queue.push_back({std::move(root), 0, false});
  TextCollector collector(limits);
  std::size_t count = 0;
  Error error;
  while (!queue.empty()) {
    ++count;
    if (count > limits.max_nodes || budget.spent() || collector.full()) {
      collector.truncated = true;
      break;
    }
    if (auto ok = check(); !ok)
      return std::unexpected(ok.error());
    Item item = std::move(queue.front());
    queue.pop_front();
    AtspiAccessible* node = item.node.get();

    // A node that does not answer within what is left of the walk's time is left out.
    if (!budget.arm()) {
      collector.truncated = true;
      continue;
    }
    const guint pid = atspi_accessible_get_process_id(node, error.out());
    if (error || !budget.arm()) {
      collector.truncated = true;
      continue;
    }
    const AtspiRole role = atspi_accessible_get_role(node, error.out());
    if (error) {
      collector.truncated = true;
      continue;
    }
    if (pid != match.pid || role == ATSPI_ROLE_PASSWORD_TEXT)
      continue;
    const auto showing = has_state(node, ATSPI_STATE_SHOWING, budget);
    if (!showing) {
      collector.truncated = true;
      continue;
    }
    // A node that is not showing is left out with what it holds, but for one that the toolkit gives
    // no place below a node that shows: the toolkit judges a scrolled view by its own place against
    // how far it is scrolled, so a view scrolled further down than it is high says it is not
    // showing (at no place) while the rows in view in it say they are showing where they are. Such
    // a node is not read itself, and each node below it is judged on its own: what is hidden (a
    // page not shown, rows scrolled out) says it is not showing there too, and is left out. Below a
    // node that does not show, none that does not show is walked, wherever it is: a hidden part
    // costs the walk its first level of nodes, not all it holds.
    if (!*showing && (item.depth == 0 || !item.parent_showing))
      continue;
    // The window's own node was found where the window is; below it, a node shown outside the
    // window's rectangle is out of view (a list scrolls its rows far away) and is skipped.
    if (item.depth > 0) {
      bool answered = false;
      const auto extents = extents_of(node, budget, answered);
      if (!answered) {
        collector.truncated = true;
        continue;
      }
      const bool left_out = *showing ? extents && outside(*extents, match) : !extents || !unplaced(*extents);
      if (left_out)
        continue;
    }
    // What got no answer is left out, and the text says it is cut. A node that is not showing is
    // not read.
    if (*showing) {
      if (auto name = name_of(node, budget))
        collector.append(*name);
      else
        collector.truncated = true;
    }

    if (!budget.arm()) {
      collector.truncated = true;
      continue;
    }
    // A count that failed may come back negative without an error.
    const gint children = atspi_accessible_get_child_count(node, error.out());
    if (error || children < 0) {
      collector.truncated = true;
      continue;
    }
    // Containers may repeat their descendants' text, so only leaves are read.
    if (children == 0 && *showing) {
      std::unique_ptr<AtspiText, Unref> text(atspi_accessible_get_text_iface(node));
      if (text) {
        if (!budget.arm()) {
          collector.truncated = true;
        } else {
          Text value(atspi_text_get_text(text.get(), 0, static_cast<gint>(limits.range_chars), error.out()));
          if (error || !value)
            collector.truncated = true;
          else
            collector.append(value.get());
        }
      }
    }
    if (item.depth >= limits.max_depth) {
      collector.truncated = true;
      continue;
    }
    for (gint i = 0; i < children; ++i) {
      if (queue.size() + count >= limits.max_nodes || !budget.arm()) {
        collector.truncated = true;
        break;
      }
      Node child(atspi_accessible_get_child_at_index(node, i, error.out()));
      if (error || !child) {
        collector.truncated = true;
        continue;
      }
      queue.push_back({std::move(child), item.depth + 1, *showing});
    }
  }
  if (auto ok = check(); !ok)
    return std::unexpected(ok.error());
  return AccessibleText{.text = collector.text(), .truncated = collector.truncated};
}

}  // namespace os::x11_capture
