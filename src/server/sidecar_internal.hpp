#pragma once
// The pieces `run_cli` wires together for one child: the line readers and the lifecycle watcher.

#include <memory>
#include <vector>

#include "os/process.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "server/sidecar.hpp"

namespace cli::detail {

// One pipe's reader: hands each line into the output channel, waiting while it is full. Lines that are
// not UTF-8 arrive with their bad bytes replaced, and reading goes on, so the pipe never fills behind a
// stopped reader.
class Relay {
 public:
  enum class Stream { out, err };
  Relay(runtime::Runtime& rt, os::UniqueFd fd, Stream stream, runtime::Sender<SidecarEvent> sender);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Stops at the next chance, including a wait for room in the channel; lines not yet handed on go.
  void cancel() noexcept;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<os::LineReader> reader_;
};

// Owns the child until it has ended; see `cli::poll_child_exit` and the header's overview.
runtime::Task<void> watch_child_lifecycle(std::shared_ptr<os::Child> child, server::Lifecycle lifecycle,
                                          runtime::Receiver<server::Unit> stop,
                                          runtime::Sender<SidecarEvent> output,
                                          std::vector<std::unique_ptr<Relay>> readers);

}  // namespace cli::detail
