#include "framework_webkitgtk/display_loss.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace framework_webkitgtk {

namespace {

std::mutex watch_mutex;  // a leaf lock, never held while the callback runs
std::function<void()> watch;

}  // namespace

void watch_display_loss(GdkDisplay* display, std::function<void()> on_lost) {
#ifdef GDK_WINDOWING_X11
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
    return;
  {
    std::lock_guard lock(watch_mutex);
    watch = std::move(on_lost);
  }
  // The first handler is the library's for every connection; returning from it hands over to the
  // connection's exit handler, which (returning too) leaves the broken connection for dead.
  XSetIOErrorHandler(+[](Display*) -> int { return 0; });
  XSetIOErrorExitHandler(
      gdk_x11_display_get_xdisplay(display),
      +[](Display*, void*) {
        std::function<void()> told;
        {
          std::lock_guard lock(watch_mutex);
          told = watch;
        }
        if (told)
          told();
        // Returning would hand the caller replies the library never filled in: nobody is left to
        // quit, so the process ends as the toolkit would end it.
        _exit(1);
      },
      nullptr);
#else
  (void)display;
  (void)on_lost;
#endif
}

void unwatch_display_loss() {
  std::lock_guard lock(watch_mutex);
  watch = nullptr;
}

}  // namespace framework_webkitgtk
