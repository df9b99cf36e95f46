#pragma once
// The start-up sign-in gate: where the start-up task waits until a sign-in completes. The sign-in
// completion stores the new sign-in's binding key here (replacing any earlier one) and wakes the
// waiting task, which then takes that key as the account its window steps are made for.
//
// A watch cell rather than a retry loop: a start-up without a current binding key waits here
// instead of asking the main thread again and again.

#include <optional>
#include <string>

#include "runtime/channels.hpp"

namespace startup_task {

class SignInGate {
 public:
  SignInGate() : cell_(runtime::watch<std::optional<std::string>>(std::nullopt)) {}

  // Stores the key of a completed sign-in and wakes every waiter.
  void open(std::string binding_key) { (void)cell_.publisher.publish_replace(std::move(binding_key)); }
  std::optional<std::string> current() const { return cell_.subscriber.borrow(); }
  // A subscription that sees the next key stored after now.
  runtime::WatchSubscriber<std::optional<std::string>> subscribe() const {
    return cell_.publisher.subscribe();
  }

 private:
  runtime::Watch<std::optional<std::string>> cell_;
};

}  // namespace startup_task
