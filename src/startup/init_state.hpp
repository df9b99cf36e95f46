#pragma once
// The initialisation cell that the front end follows while the local service starts: the current
// step with change notification, many publishers, and `InitState`, the first subscription, which is
// kept for the life of the application so that every step published after it exists is stored.

#include <expected>
#include <functional>
#include <string>

#include "runtime/channels.hpp"
#include "startup/init_channel.hpp"

// The publishing side. A counted handle: copies are further publishers, and the cell counts as
// closed once the last of them has gone.
using InitPublisher = runtime::WatchPublisher<InitStep>;

struct InitState {
  explicit InitState(runtime::WatchSubscriber<InitStep> subscription)
      : subscription_(std::move(subscription)) {}

  // Swaps the step in and wakes every waiting subscription. With no subscription left the step is
  // handed back and the cell is unchanged.
  static std::expected<void, InitStep> publish(InitPublisher& publisher, InitStep step) {
    return publisher.publish(std::move(step));
  }

  // A new subscription that remembers what this one remembers. This one never marks anything seen,
  // so the copy reports the current step as a change unless nothing was published since creation.
  runtime::WatchSubscriber<InitStep> subscribe() const { return subscription_; }

 private:
  runtime::WatchSubscriber<InitStep> subscription_;
};

struct InitChannel {
  InitPublisher publisher;
  runtime::WatchSubscriber<InitStep> subscription;
};

// A cell holding `initial`, counted as seen by the first subscription.
InitChannel make_init_channel(InitStep initial);

// Sends each step as its compact JSON text through `send` until done was sent or the publishing
// side has gone. The current step goes out at once; quick publishes may coalesce. A failed send is
// the caller's to ignore: the callback returns nothing.
runtime::Task<void> forward_init_steps(runtime::WatchSubscriber<InitStep> subscription,
                                       std::function<void(std::string)> send);
