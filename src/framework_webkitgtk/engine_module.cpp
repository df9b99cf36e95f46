// The entry of the engine module: the program opens the module (dlopen) when it picks this engine and
// asks this function for its table. See framework/engine_module.hpp.

#include "framework/engine_module.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework_webkitgtk/engine.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"

namespace framework_webkitgtk {

void mark_engine_files_close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");  // its own descriptor is close-on-exec
  if (!dir)
    return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own)
      continue;
    const int fd_flags = ::fcntl(int(fd), F_GETFD);
    const int status = ::fcntl(int(fd), F_GETFL);
    if (fd_flags < 0 || status < 0 || (fd_flags & FD_CLOEXEC) || (status & O_ACCMODE) != O_RDONLY)
      continue;
    std::array<char, 256> target{};
    const ssize_t n = ::readlinkat(own, entry->d_name, target.data(), target.size() - 1);
    if (n <= 0)
      continue;
    const std::string_view file(target.data(), std::size_t(n));
    // Only the files the engine opens for itself: what else the program holds is its own affair.
    if (file.starts_with("/proc/") || file.starts_with("/sys/") || file == "/dev/urandom" ||
        file == "/dev/random")
      (void)::fcntl(int(fd), F_SETFD, fd_flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void open_engine_random_device() {
  static bool opened = false;
  if (std::exchange(opened, true))
    return;
  JSCContext* js = jsc_context_new();
  if (JSCValue* value = jsc_context_evaluate(js, "Math.random()", -1))
    g_object_unref(value);
  g_object_unref(js);
}

}  // namespace framework_webkitgtk

namespace {

std::expected<void, std::string> open_engine_display(const framework::EnvLookup& env) {
  auto opened = framework_webkitgtk::open_display(env);
  framework_webkitgtk::mark_engine_files_close_on_exec();
  // The library's memory monitor opens the kernel's memory figures on a thread of its own, some
  // seconds after the first web context and at no moment the program knows: they are marked soon
  // after, so that a process the engine starts by itself later (a page moving to another site gets a
  // new page process) does not get them.
  if (opened)
    g_timeout_add_seconds(
        1,
        [](gpointer) -> gboolean {
          framework_webkitgtk::mark_engine_files_close_on_exec();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  return opened;
}

std::shared_ptr<framework::Backend> make_engine_backend(framework::EnvLookup env,
                                                        std::function<void(std::string_view)> log) {
  return framework_webkitgtk::make_webkitgtk_backend({std::move(env), std::move(log)});
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const framework::EngineModule* lyceo_engine_module() {
  static const framework::EngineModule table{
      .version = framework::kEngineModuleVersion,
      .name = "webkitgtk",
      .open_display = &open_engine_display,
      .make_backend = &make_engine_backend,
  };
  return &table;
}

static_assert(std::is_same_v<decltype(&lyceo_engine_module), framework::EngineModuleEntry>,
              "the entry function has the type the program calls it with");
