#pragma once

// The umask of the engine's thread. The engine starts its processes (the network process, the web
// processes, and each one again after one ended) from the GTK thread, whenever it chooses, and they
// keep the umask they were started under for their lives. That thread therefore gets a umask of its
// own (unshare(CLONE_FS) gives a thread its own umask, working folder and root), owner-only, so that
// whatever those processes write is owner-only whatever the program's umask was. The program's other
// threads, and whatever they start, keep the person's umask, and so does what the GTK thread does
// for the person (the framework's jobs, a download and its folder), through PersonUmask.

#include <sched.h>
#include <sys/stat.h>

#include <optional>

namespace framework_webkitgtk {

// The calling thread's umask from now on is 077, in a file-system context of its own. Answers the
// umask it had (the person's), or nothing where the thread cannot have a context of its own: the
// umask is then the process's, and left alone.
inline std::optional<mode_t> make_thread_umask_owner_only() {
  if (::unshare(CLONE_FS) != 0)
    return std::nullopt;
  return ::umask(077);
}

// While it lives, the calling thread's umask is `person` (when given): for what the thread makes for
// the person. Only for a thread that make_thread_umask_owner_only() gave a context of its own, so
// that no other thread sees the change.
class PersonUmask {
 public:
  explicit PersonUmask(std::optional<mode_t> person) {
    if (person)
      before_ = ::umask(*person);
  }
  ~PersonUmask() {
    if (before_)
      ::umask(*before_);
  }
  PersonUmask(const PersonUmask&) = delete;
  PersonUmask& operator=(const PersonUmask&) = delete;

 private:
  std::optional<mode_t> before_;
};

}  // namespace framework_webkitgtk
