#pragma once
// The native task confirmation with the owned local service ("/global/task-confirmation"). The
// decoded records ignore undeclared keys and refuse a repeated one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace task_confirmation {

// Body of the POST to the bind path, and "binding" of TaskStatus.
struct Binding {
  std::string startup;
  std::uint64_t epoch = 0;
  std::string revision;
};
BOOST_DESCRIBE_STRUCT(Binding, (), (startup, epoch, revision))
constexpr wire::Record wire_traits(const Binding*) {
  return {.name = "Binding"};
}

// One operation waiting for the shell (`Pending` where the confirmation flow is described).
struct TaskPending {
  std::string id;
  std::string fingerprint;
  std::string operation;
};
BOOST_DESCRIBE_STRUCT(TaskPending, (), (id, fingerprint, operation))
constexpr wire::Record wire_traits(const TaskPending*) {
  return {.name = "TaskPending"};
}

// Reply of GET "/global/task-confirmation" (`TaskConfirmation` where the flow is described).
struct TaskStatus {
  std::string startup;
  std::optional<Binding> binding;
  std::vector<TaskPending> pending;
};
BOOST_DESCRIBE_STRUCT(TaskStatus, (), (startup, binding, pending))
constexpr wire::Record wire_traits(const TaskStatus*) {
  return {.name = "TaskStatus"};
}

// Body of POST "/global/task-confirmation": the binding's and the pending operation's keys, then
// "account" when the shell vouches or "error" ("retry" or "rejected") when it does not.
struct TaskDelivery {
  std::string startup;
  std::uint64_t epoch = 0;
  std::string revision;
  std::string id;
  std::string fingerprint;
  std::string operation;
  std::optional<std::string> account;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(TaskDelivery, (),
                      (startup, epoch, revision, id, fingerprint, operation, account, error))
constexpr wire::Record wire_traits(const TaskDelivery*) {
  return wire::Record{.name = "TaskDelivery"}
      .field("account", {.skip_if_none = true})
      .field("error", {.skip_if_none = true});
}

// Reply of both POSTs.
struct TaskReply {
  bool updated = false;
};
BOOST_DESCRIBE_STRUCT(TaskReply, (), (updated))
constexpr wire::Record wire_traits(const TaskReply*) {
  return {.name = "TaskReply"};
}

}  // namespace task_confirmation
