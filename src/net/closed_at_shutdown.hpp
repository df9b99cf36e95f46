#pragma once
// What a client keeps per event loop (curl's loops, the own connections' pools) is closed when that
// loop's io_context shuts down, while its sockets, timers and strands can still be closed. Internal
// to this folder.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace net::detail {

// A service of an io_context that calls `Close` on each `T` added to it when the context shuts down
// (those still alive then).
template <class T, void (T::*Close)()>
struct ClosedAtShutdown : boost::asio::execution_context::service {
  inline static boost::asio::execution_context::id id;
  explicit ClosedAtShutdown(boost::asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<T>& item) {
    std::lock_guard lock(m);
    std::erase_if(items, [](const std::weak_ptr<T>& w) { return w.expired(); });
    items.push_back(item);
  }
  void shutdown() override {
    std::vector<std::shared_ptr<T>> live;
    {
      std::lock_guard lock(m);
      for (auto& w : items)
        if (auto item = w.lock())
          live.push_back(std::move(item));
      items.clear();
    }
    for (auto& item : live)
      ((*item).*Close)();
  }
  std::mutex m;
  std::vector<std::weak_ptr<T>> items;
};

}  // namespace net::detail
