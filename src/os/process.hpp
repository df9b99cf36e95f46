#pragma once
// Child processes on Linux: start a program without a shell, keep its whole tree contained, read its
// output line by line, and stop it.
//
// What a started child gets:
// - the program by absolute path and an argument vector (never a shell), and exactly the environment
//   the caller built (an `Environment`; the shell's own environment is never modified), less the
//   variables that belong to the shell alone (`base::private_environment_names()`: the driver's socket);
// - its own process group, so the whole tree can be signalled at once;
// - no descriptor of the shell except the three standard ones (stdin is the null device, stdout and
//   stderr are pipes or the null device);
// - signal dispositions and mask reset to the defaults;
// - a parent-death signal (SIGKILL): all children start from one long-lived spawner thread,
//   because the kernel delivers that signal when the starting *thread* ends, not the process;
// - when a memory limit is asked for, a cgroup v2 of its own with `memory.max`, joined before the
//   program runs, so the limit covers every descendant together; where v2 cannot hold it, a group of
//   the cgroup v1 memory hierarchy, or a transient user scope of the session's service manager (see
//   MemoryCapPlaces). That is best effort: where the system offers none of them the child runs without
//   it and `Child::containment()` says why.
//
// Nothing else in the process may reap our children: do not ignore SIGCHLD.
//
// Blocking calls only; the async layers wrap them (the pidfd and the pipe descriptors can be
// watched by an event loop).
//
// The pieces live in files of their own; this header gathers them for the callers that use several:
// os/spawn.hpp (the spawner, the environment and `Child`), os/memory_cap.hpp (the memory cap and the
// cgroups that hold it), os/listening_ports.hpp (who listens on a port) and os/process_output.hpp (the
// line reader and `run_capture`).

#include "os/listening_ports.hpp"
#include "os/memory_cap.hpp"
#include "os/process_output.hpp"
#include "os/spawn.hpp"
