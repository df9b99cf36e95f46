#pragma once
// What no program this process starts may inherit, kept in one place for every way we start one: a
// helper program, the system opener, the local service, and the program executing itself again.
//
// A started program gets the three standard descriptors and nothing else of ours (sockets of the
// event loop, log files, the driver's socket, other children's pipes), and none of the variables
// that belong to this process alone.

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Names no child may see. The headless driver's socket lets whoever connects act as any page of any
// window, so neither the local service nor anything it runs may learn where it is.
std::span<const std::string_view> private_environment_names() noexcept;

// True for "NAME=value" (or a bare "NAME") when NAME is one of the private names.
bool is_private_environment_entry(std::string_view entry) noexcept;

// The entries of `envp` (a null-terminated "NAME=value" array such as `environ`) that a child may see.
std::vector<std::string> child_environment(char* const* envp);

// Marks every descriptor from 3 up close-on-exec. Async-signal-safe and made of raw system calls only:
// for a child just before exec (one that still shares its parent's memory included), and for a process
// about to execute itself again.
void close_descriptors_on_exec() noexcept;

struct ProgramStart {
  std::string program;                   // absolute path
  std::vector<std::string> argv;         // argv[0] included
  std::vector<std::string> environment;  // "NAME=value"; private names are dropped
  // What the child gets as 0, 1 and 2: a descriptor of ours, or -1 for the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts a program with only the three standard descriptors and without the private variables.
// Answers its pid (the caller reaps it) or the errno of the failure.
std::expected<pid_t, int> start_program(const ProgramStart& start);

}  // namespace base
