// The engine's loop: the GTK job queue that every call from another thread goes through, the
// framework's own jobs run inside the GTK main loop, the backend's start and stop, the screens, and
// the display going away under the running program.

#include "framework_webkitgtk/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/core.h>

#include "framework/guarded.hpp"
#include "framework_webkitgtk/display_loss.hpp"
#include "framework_webkitgtk/thread_umask.hpp"

namespace framework_webkitgtk {

namespace {

void log_default(std::string_view line) {
  std::fprintf(stderr, "webkitgtk: %.*s\n", int(line.size()), line.data());
}

}  // namespace

Engine::Engine(BackendOptions options) : options_(std::move(options)) {
  if (!options_.log)
    options_.log = &log_default;
}

// Runs `fn` on the GTK thread, in the order of the calls; never at once, so a GTK handler that
// reaches the framework is never re-entered.
// False once the backend stopped: the job is dropped unrun.
bool Engine::on_gtk(std::function<void()> fn) {
  {
    std::lock_guard lock(gtk_jobs_mutex_);
    if (stopped_)
      return false;
    gtk_jobs_.push_back(std::move(fn));
    if (gtk_scheduled_)
      return true;
    gtk_scheduled_ = true;
  }
  schedule(&Engine::drain_gtk_jobs);
  return true;
}

void Engine::wake() {
  if (wake_pending_.exchange(true))
    return;
  schedule(&Engine::run_framework_jobs);
}

void Engine::start() {
  gtk_thread_ = std::this_thread::get_id();
  // Before the engine starts any process of its own (thread_umask.hpp).
  person_umask_ = make_thread_umask_owner_only();
  if (!person_umask_)
    log("the engine's thread keeps the program's umask: it could not have one of its own");
  read_monitors();
  watch_display();
}

void Engine::run_loop(std::function<bool()> run_jobs) {
  run_jobs_ = std::move(run_jobs);
  loop_ran_ = true;
  main_loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(main_loop_);
  g_main_loop_unref(main_loop_);
  main_loop_ = nullptr;
  run_jobs_ = nullptr;
}

// On the main thread, after the loop ended: every window goes, and nothing queued runs any more.
void Engine::stop() {
  {
    std::lock_guard lock(gtk_jobs_mutex_);
    if (stopped_)
      return;
    stopped_ = true;
    gtk_jobs_.clear();
  }
  stop_scheme_workers();
  unwatch_display();
  awaiting_view_.clear();
  // Without a display the toolkit's windows cannot be taken down: they go with the process.
  if (display_lost_.load()) {
    for (auto& [label, win] : windows_)
      win->destroying = true;
    for (auto& [label, view] : views_)
      view.release();
    for (auto& [label, win] : windows_)
      win.release();
    windows_.clear();
    views_.clear();
    contexts_.clear();
    return;
  }
  for (auto& [label, win] : windows_)
    destroy_window(*win);
  windows_.clear();
  views_.clear();
  for (auto& [dir, context] : contexts_)
    g_object_unref(context);
  contexts_.clear();
  // Let the engine finish what the destroyed views left, so no callback outlives us.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Nothing of the engine starts from here on: the thread has the person's umask again.
  if (person_umask_)
    ::umask(*std::exchange(person_umask_, std::nullopt));
}

void Engine::schedule(void (Engine::*member)()) {
  if (quiet_.load()) {
    {
      std::lock_guard lock(quiet_mutex_);
      quiet_signal_ = true;
    }
    quiet_cv_.notify_one();
    return;
  }
  EngineCall::post_idle(weak_from_this(), G_PRIORITY_DEFAULT,
                        [member](Engine& engine) { (engine.*member)(); });
}

void EngineCall::post_idle(std::weak_ptr<Engine> engine, int priority, std::function<void(Engine&)> call) {
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        static_cast<EngineCall*>(data)->run();
        return G_SOURCE_REMOVE;
      },
      new EngineCall{std::move(engine), std::move(call)},
      [](gpointer data) { delete static_cast<EngineCall*>(data); });
}

void Engine::drain_gtk_jobs() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(gtk_jobs_mutex_);
    jobs.swap(gtk_jobs_);
    gtk_scheduled_ = false;
  }
  if (quiet_.load())
    return;  // without a display no toolkit call may run: the jobs are dropped, closing their answers
  for (auto& job : jobs)
    framework::detail::guarded("a GTK job", [&] { job(); });
}

void Engine::run_framework_jobs() {
  wake_pending_.store(false);
  if (!run_jobs_)
    return;
  // The framework's jobs act for the person (a program opened, a file saved): under the person's
  // umask, which the engine's own processes never see, since only this thread's changes.
  bool more = false;
  {
    const PersonUmask person(person_umask_);
    more = run_jobs_();
  }
  if (!more && main_loop_)
    g_main_loop_quit(main_loop_);
}

// The toolkit ends the process at once when the X connection breaks, without a word and without the
// quit. Instead the loss is noticed here (the display's closing, or the X connection's I/O error, for
// which the library is told not to end the process), logged, and the program quits as it does when
// asked: the checkpoint with the local service, the service retired, the quit's exit code.
void Engine::watch_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return;
  display_ = GDK_DISPLAY(g_object_ref(display));
  closed_handler_ = g_signal_connect(display, "closed", G_CALLBACK(+[](GdkDisplay*, gboolean, gpointer self) {
                                       static_cast<Engine*>(self)->display_lost();
                                     }),
                                     this);
  watch_display_loss(display, [weak = weak_from_this()] {
    if (auto engine = weak.lock())
      engine->display_lost();
  });
}

void Engine::unwatch_display() {
  unwatch_display_loss();
  if (display_lost_.load())
    return;  // the toolkit's display is not touched any more
  if (display_ != nullptr) {
    g_signal_handler_disconnect(display_, closed_handler_);
    g_object_unref(std::exchange(display_, nullptr));
  }
}

// From inside the toolkit, which met the broken connection: on the GTK thread, or on another one
// that used the display. Never returns: the toolkit's call that met the break would go on with
// replies the X library never filled in, and every later call on the connection fails the same
// way. So the quit runs here, inside that call, with no toolkit call from now on, and the process
// ends when it is done.
[[noreturn]] void Engine::display_lost() {
  if (std::this_thread::get_id() != gtk_thread_) {
    // The GTK thread's own calls now fail without a word: it is told through its loop, and this
    // thread waits for the end of the process.
    EngineCall::post_idle(weak_from_this(), G_PRIORITY_HIGH, [](Engine& engine) { engine.display_lost(); });
    for (;;)
      ::pause();
  }
  if (display_lost_.exchange(true))
    _exit(1);  // met again inside the quit below: nothing sound is left to run
  quit_without_display();
}

// On the GTK thread, never returning: the framework's jobs run here until the quit ends the run
// (the checkpoint with the local service, the service retired), then the run's end and the exit.
// The toolkit's jobs are dropped unrun from now on.
[[noreturn]] void Engine::quit_without_display() {
  log("The display was lost; quitting");
  quiet_.store(true);
  auto core = host();
  if (!core || !loop_ran_)
    _exit(1);  // the program had not started: nothing to quit
  if (run_jobs_) {
    core->request_exit(std::nullopt);
    const auto give_up = std::chrono::steady_clock::now() + kQuitWithoutDisplay;
    for (;;) {
      drain_gtk_jobs();
      wake_pending_.store(false);
      if (!run_jobs_())
        break;
      if (std::chrono::steady_clock::now() >= give_up) {
        log("The quit did not finish without the display; the program ends now");
        break;
      }
      // A wake-up aimed at the toolkit's loop just before the switch is not lost: the jobs are
      // looked at again after a short while in any case.
      std::unique_lock lock(quiet_mutex_);
      quiet_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return quiet_signal_; });
      quiet_signal_ = false;
    }
  }
  const int code = core->end_run();
  std::fflush(nullptr);
  _exit(code);
}

// The desktop's screens as the framework keeps them: in physical pixels, the primary one first.
void Engine::read_monitors() {
  auto core = host();
  GdkDisplay* display = gdk_display_get_default();
  if (!core || !display)
    return;
  std::vector<framework::Monitor> monitors;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      // The primary screen first, then the others in the display's order.
      if ((pass == 0) != (monitor == primary || (!primary && i == 0)))
        continue;
      GdkRectangle area{}, work{};
      gdk_monitor_get_geometry(monitor, &area);
      gdk_monitor_get_workarea(monitor, &work);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      auto rect = [scale](const GdkRectangle& bounds) {
        return framework::PhysicalRect{bounds.x * scale, bounds.y * scale,
                                       std::uint32_t(std::max(0, bounds.width * scale)),
                                       std::uint32_t(std::max(0, bounds.height * scale))};
      };
      const char* model = gdk_monitor_get_model(monitor);
      monitors.push_back({.name = model ? model : fmt::format("screen-{}", i + 1),
                          .area = rect(area),
                          .work_area = rect(work),
                          .scale_factor = double(scale)});
    }
  if (!monitors.empty())
    core->set_monitors(std::move(monitors));
}

}  // namespace framework_webkitgtk
