// The output readers and the lifecycle watcher of a spawned child.

#include <atomic>

#include "base/panic.hpp"
#include "base/result.hpp"
#include "server/sidecar_internal.hpp"

namespace cli {

std::expected<std::optional<os::ExitStatus>, std::string> poll_child_exit(
    os::Child& child, const server::Lifecycle& lifecycle) {
  auto guard = lifecycle->lock();
  if (!guard)
    return base::fail("Child lifecycle lock is unavailable");
  auto status = child.try_wait();
  if (!status)
    return std::unexpected(std::move(status.error()));
  if (*status)
    **guard = true;
  return *status;
}

namespace detail {

struct Relay::Shared {
  runtime::Runtime* rt = nullptr;
  Stream stream = Stream::out;
  std::optional<runtime::Sender<SidecarEvent>> sender;  // used only on the reader's thread
  std::atomic<bool> cancelled{false};
  runtime::Notify cancel_notify;

  // False when the consumer is gone or reading was cancelled.
  bool deliver(SidecarEvent event) {
    if (!sender || cancelled.load(std::memory_order_acquire))
      return false;
    auto sent = sender->try_send(std::move(event));
    if (sent)
      return true;
    if (sent.error().kind == runtime::TrySendError<SidecarEvent>::closed)
      return false;
    // The channel is full: wait for room (holding the child back through the pipe), or for a cancel.
    auto waited = runtime::block_on(*rt, [](Shared* self, SidecarEvent ev) -> runtime::Task<bool> {
      auto r = co_await runtime::race(
          self->sender->send(std::move(ev)),
          self->cancel_notify.wait_until([self] { return self->cancelled.load(std::memory_order_acquire); }));
      co_return r.index() == 0 && std::get<0>(r).has_value();
    }(this, std::move(sent.error().value)));
    return waited.value_or(false);
  }
};

Relay::Relay(runtime::Runtime& rt, os::UniqueFd fd, Stream stream, runtime::Sender<SidecarEvent> sender)
    : shared_(std::make_shared<Shared>()) {
  shared_->rt = &rt;
  shared_->stream = stream;
  shared_->sender.emplace(std::move(sender));
  auto on_line = [shared = shared_](os::OutputLine line) {
    if (shared->stream == Stream::out)
      return shared->deliver(StdoutLine{std::move(line.text)});
    return shared->deliver(StderrLine{std::move(line.text)});
  };
  auto on_end = [shared = shared_](os::ReadEnd end) {
    if (end.kind == os::ReadEnd::Kind::failed)
      (void)shared->deliver(ReadError{end.error});
    shared->sender.reset();  // the consumer sees the end once every sender has gone
  };
  reader_ = std::make_unique<os::LineReader>(std::move(fd), std::move(on_line), std::move(on_end));
}

Relay::~Relay() {
  cancel();
  reader_.reset();  // joins the reader thread
  shared_->sender.reset();
}

void Relay::cancel() noexcept {
  shared_->cancelled.store(true, std::memory_order_release);
  shared_->cancel_notify.notify_all();
  if (reader_)
    reader_->cancel();
}

runtime::Task<void> watch_child_lifecycle(std::shared_ptr<os::Child> child, server::Lifecycle lifecycle,
                                          runtime::Receiver<server::Unit> stop,
                                          runtime::Sender<SidecarEvent> output,
                                          std::vector<std::unique_ptr<Relay>> readers) {
  bool accepting = true;
  SidecarEvent final_event;
  for (;;) {
    auto polled = poll_child_exit(*child, lifecycle);
    if (!polled) {
      // The child is about to be released (and with it killed): it must not look alive to anyone.
      *lifecycle->lock_ignoring_poison() = true;
      final_event = ReadError{polled.error()};
      break;
    }
    if (*polled) {
      final_event = Terminated{(*polled)->code, (*polled)->signal};
      break;
    }
    if (accepting) {
      auto woke = co_await runtime::race(runtime::sleep(exit_poll_interval), stop.recv());
      if (woke.index() == 1) {
        if (std::get<1>(woke).has_value())
          (void)child->kill_tree();
        // A request is honoured once; a closed channel ends requests as well.
        accepting = false;
      }
    } else {
      co_await runtime::sleep(exit_poll_interval);
    }
  }
  (void)co_await output.send(std::move(final_event));
  for (auto& reader : readers)
    reader->cancel();
  // Joining the readers and reaping the tree may block briefly: not on a worker thread.
  if (auto* rt = runtime::Runtime::current()) {
    rt->post_blocking([child = std::move(child), readers = std::move(readers)]() mutable {
      readers.clear();
      child->release();
    });
  } else {
    readers.clear();
    child->release();
  }
}

}  // namespace detail
}  // namespace cli
