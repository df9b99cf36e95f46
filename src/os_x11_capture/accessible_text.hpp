#pragma once
// A window's accessible text from the accessibility bus: the window's node in the tree of its
// application, walked breadth first within the limits (nodes, depth, time, characters). Password
// fields, nodes that are not showing, nodes that lie outside the window's rectangle (rows scrolled out
// of view) and nodes of other processes are left out with everything below them; a password's name
// or text is never read. The one node that is not showing and is still walked is one the toolkit
// gives no place, below a node that shows (a view scrolled further down than it is high): it is not
// read itself, and each node below it is judged on its own. The walk's time bounds every call on the
// bus, the window's lookup included: no call waits longer than what is left of it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "os_x11_capture/capture_rules.hpp"

namespace os::x11_capture {

// Success, or the sentence that ends the capture.
using Check = std::function<std::expected<void, std::string>()>;

// Which node is the window: a top-level node of the application with this process id whose name is
// the window's title (or, for a window without a title, the application's only top-level node), that
// is showing and not minimised, and whose screen extents lie within the window's rectangle (root
// coordinates, the window manager's frame included). Two windows of one process with one title are
// told apart by where they are; when more than one node still fits, none is taken.
struct WindowMatch {
  std::uint32_t pid = 0;
  std::optional<std::string> title;
  // Only the title's start is known (the window's title is longer than the helper reads): a node
  // whose name begins with it fits.
  bool title_cut = false;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct AccessibleText {
  std::string text;
  bool truncated = false;
};

// `check` runs before every node and once after the walk; its failure ends the walk with its
// sentence. A node that fails to answer (it went away, or its application did not reply in time)
// counts as left out and the walk goes on, within its time.
std::expected<AccessibleText, std::string> read_accessible_text(const WindowMatch& match, const Check& check,
                                                                const Limits& limits = {});

}  // namespace os::x11_capture
