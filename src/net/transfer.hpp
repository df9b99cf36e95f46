#pragma once
// One request's transfer as the reply's reader sees it, whichever way it goes (through curl, or over
// the client's own connections): the reply head once it has arrived, the body pieces not yet read,
// the end or the failure, and the wake-ups between the transport and the coroutine that reads.
// Internal to this folder.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "net/error.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace net::detail {

struct Transfer;
struct OwnControl;

// A transport's side of an abort (the reader gave up) and of a resume (the reader has taken enough
// of what was held back to take more). The own connections' side: own_exchange.cpp; curl's:
// curl_transfers.cpp.
void own_abort(const std::shared_ptr<OwnControl>& c);
void own_resume(const std::shared_ptr<OwnControl>& c);
void curl_abort(Transfer& t);
void curl_resume(const std::shared_ptr<Transfer>& t);

// A streamed request body that gave more or fewer bytes than it announced.
inline constexpr std::string_view kMsgBodyLength = "the body's length differs from its declared length";

// Shared between the transport that drives the transfer and the coroutine reading the reply. Curl's
// transfers add their own state to it (`CurlTransfer`).
struct Transfer {
  // Keeps the request body alive while it is sent.
  std::shared_ptr<const std::string> body;
  std::size_t high_water = 0;
  // Set for a transfer over the client's own connections.
  std::shared_ptr<OwnControl> own;

  std::mutex m;
  // Wakes the coroutine waiting on this transfer. One stored wake-up is enough: the waiter re-checks
  // the state under `m` each time.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Owned by the waiting coroutine: the channel is bound to its executor and must not outlive it.
  std::weak_ptr<Signal> signal;
  void notify() {  // with `m` held
    if (auto s = signal.lock())
      s->try_send(boost::system::error_code{});
  }
  bool head_ready = false;
  int status = 0;
  std::string version;
  Headers headers;
  // The final reply head has come: the reader may go on (takes `m`).
  void head_arrived(int head_status, std::string head_version, Headers head_headers) {
    std::lock_guard lock(m);
    head_ready = true;
    status = head_status;
    version = std::move(head_version);
    headers = std::move(head_headers);
    notify();
  }
  // Body pieces not yet read, oldest first. A queue that allocates nothing until a piece comes (a
  // deque allocates on construction, twice for every request).
  struct Pieces {
    std::vector<std::string> items;
    std::size_t first = 0;  // items before it were taken
    bool empty() const noexcept { return first == items.size(); }
    std::string& front() noexcept { return items[first]; }
    void pop_front() {
      ++first;
      if (first == items.size()) {
        items.clear();
        first = 0;
      } else if (first >= 64 && first * 2 >= items.size()) {
        // A reader that stays a piece behind never empties the queue: the taken slots go now and then.
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(first));
        first = 0;
      }
    }
    void push_back(std::string piece) { items.push_back(std::move(piece)); }
    void emplace_back(const char* data, std::size_t len) { items.emplace_back(data, len); }
  } chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool unpause_requested = false;
  bool done = false;
  bool aborted = false;
  std::optional<Error> error;
  // Wakes the coroutine that feeds a streamed request body to curl, which waits until curl has taken
  // the piece at hand (see `CurlTransfer`).
  std::weak_ptr<Signal> up_signal;
  void notify_up() {  // with `m` held
    if (auto s = up_signal.lock())
      s->try_send(boost::system::error_code{});
  }

  void request_abort() {
    {
      std::lock_guard lock(m);
      if (aborted)
        return;
      aborted = true;
      // An ended transfer told its waiters when it ended; a wake-up now could re-enter the send
      // that is destroying the waiter (at shutdown) and wait on that channel's own lock.
      if (done)
        return;
      notify();
      notify_up();
    }
    if (own)
      own_abort(own);
    else
      curl_abort(*this);
  }
};

// Awaits until `try_take` (called with the transfer's mutex held) yields a value; none when
// `deadline` passed first. Cancelling the awaiting coroutine ends the wait with Asio's usual
// operation_aborted exception. The deadline is a timer on the waiter's own executor that wakes the
// same signal the transfer uses, so bounding a wait costs no task of its own.
template <class F>
runtime::Task<std::optional<typename std::invoke_result_t<F&>::value_type>> wait_until(
    Transfer& t, F try_take, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  using V = typename std::invoke_result_t<F&>::value_type;
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<boost::asio::steady_timer> timer;
  // Made with the timer: most waits end before the deadline or never wait at all.
  std::shared_ptr<std::atomic<bool>> expired;
  struct CancelTimer {
    std::optional<boost::asio::steady_timer>& timer;
    ~CancelTimer() {
      if (timer)
        timer->cancel();
    }
  } cancel_timer{timer};
  // Held for the whole wait, so the timer's wake-up finds the channel this waiter listens on.
  std::shared_ptr<Transfer::Signal> sig;
  for (;;) {
    std::invoke_result_t<F&> got;
    {
      std::lock_guard lock(t.m);
      got = try_take();
      if (!got && !sig) {
        sig = t.signal.lock();
        if (!sig) {
          sig = std::make_shared<Transfer::Signal>(ex, 1);
          t.signal = sig;
        }
      }
    }
    if (got)
      co_return std::optional<V>(std::move(*got));
    if (deadline) {
      if ((expired && expired->load()) || std::chrono::steady_clock::now() >= *deadline)
        co_return std::optional<V>();
      if (!timer) {
        expired = std::make_shared<std::atomic<bool>>(false);
        timer.emplace(ex, *deadline);
        timer->async_wait(
            [expired, weak = std::weak_ptr<Transfer::Signal>(sig)](boost::system::error_code ec) {
              if (ec)
                return;
              expired->store(true);
              if (auto s = weak.lock())
                s->try_send(boost::system::error_code{});
            });
      }
    }
    co_await sig->async_receive(boost::asio::use_awaitable);
  }
}

// Owns a started transfer on the coroutine side: leaving scope aborts it.
struct TransferGuard {
  std::shared_ptr<Transfer> t;
  ~TransferGuard() {
    if (t)
      t->request_abort();
  }
};

}  // namespace net::detail
