#pragma once
// The bodies the subsystems install for their commands, each checked against the command's
// declaration when it is installed:
//
//   #include "desktop/commands.hpp"
//   #include "ipc/command_table.hpp"
//   table.set_body<ipc::Cmd::resolve_app_path>([](std::string name) { return resolve(name); });
//   table.set_body<ipc::Cmd::list_openers>([](ipc::AppHandle app, std::string path)
//                                              -> runtime::Task<ipc::Fallible<std::vector<OpenerApp>>>
//                                              {...});
//
// A task-route command's body is a coroutine returning runtime::Task<R>; a wrapper or inline
// command's body returns R on the calling thread. Installing a body makes the command's whole
// handler there (binding, body, answer), so the binding code is compiled where the parameter types
// are complete. The table is filled during assembly and read-only once the dispatcher holds it.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/binding.hpp"
#include "ipc/declare.hpp"
#include "runtime/runtime.hpp"

namespace ipc {

namespace detail {
template <class R, class Tuple>
struct BodyFnOf;
template <class R, class... P>
struct BodyFnOf<R, std::tuple<P...>> {
  using sync = std::function<R(P...)>;
  using task = std::function<runtime::Task<R>(P...)>;
};
}  // namespace detail

// The function a subsystem installs as the command's body.
template <Cmd C>
using BodyFn =
    std::conditional_t<is_async(C),
                       typename detail::BodyFnOf<typename Decl<C>::Result, typename Decl<C>::Params>::task,
                       typename detail::BodyFnOf<typename Decl<C>::Result, typename Decl<C>::Params>::sync>;

// Runs one call of a command: on the task route it only spawns the task.
using Handler = std::function<void(runtime::Runtime& rt, Call&& call)>;

namespace detail {

template <class Tuple>
struct OptionalTuple;
template <class... P>
struct OptionalTuple<std::tuple<P...>> {
  using type = std::tuple<std::optional<P>...>;
};

template <class P>
bool bind_into(std::optional<P>& slot, const Call& call, std::string_view name, std::string& error) {
  auto v = bind<P>(call, name);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  slot.emplace(std::move(*v));
  return true;
}

// Binds every parameter in declaration order, stopping at the first that fails.
template <Cmd C>
bool bind_all(const Call& call, typename OptionalTuple<typename Decl<C>::Params>::type& values,
              std::string& error) {
  using D = Decl<C>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (bind_into<std::tuple_element_t<I, typename D::Params>>(std::get<I>(values), call, D::names[I],
                                                                   error) &&
            ...);
  }
  (std::make_index_sequence<D::arity>{});
}

template <Cmd C, class Values>
decltype(auto) call_body(const BodyFn<C>& body, Values& values) {
  return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return body(std::move(*std::get<I>(values))...);
  }
  (std::make_index_sequence<Decl<C>::arity>{});
}

template <Cmd C>
void run_sync(const BodyFn<C>& body, Call& call) {
  typename OptionalTuple<typename Decl<C>::Params>::type values;
  std::string error;
  if (!bind_all<C>(call, values, error)) {
    call.resolver.reject(error);
    return;
  }
  using R = typename Decl<C>::Result;
  if constexpr (std::is_void_v<R>) {
    call_body<C>(body, values);
    answer_nothing(call.resolver);
  } else {
    answer(call.resolver, call_body<C>(body, values));
  }
}

template <Cmd C>
runtime::Task<void> run_task(std::shared_ptr<const BodyFn<C>> body, Call call) {
  typename OptionalTuple<typename Decl<C>::Params>::type values;
  std::string error;
  if (!bind_all<C>(call, values, error)) {
    call.resolver.reject(error);
    co_return;
  }
  using R = typename Decl<C>::Result;
  if constexpr (std::is_void_v<R>) {
    co_await call_body<C>(*body, values);
    answer_nothing(call.resolver);
  } else {
    auto result = co_await call_body<C>(*body, values);
    answer(call.resolver, std::move(result));
  }
}

}  // namespace detail

class CommandTable {
 public:
  template <Cmd C, class F>
  void set_body(F body) {
    static_assert(is_declared_v<C>, "the command has no declaration");
    static_assert(std::is_constructible_v<BodyFn<C>, F>, "the body does not match the command's declaration");
    auto fn = std::make_shared<const BodyFn<C>>(std::move(body));
    if constexpr (is_async(C)) {
      handlers_[index_of(C)] = [fn](runtime::Runtime& rt, Call&& call) {
        // Detached: the task answers the call; nothing waits for it.
        (void)runtime::spawn(rt, detail::run_task<C>(fn, std::move(call)));
      };
    } else {
      handlers_[index_of(C)] = [fn](runtime::Runtime&, Call&& call) { detail::run_sync<C>(*fn, call); };
    }
  }

  bool has_body(Cmd c) const { return static_cast<bool>(handlers_[index_of(c)]); }
  const Handler& handler(Cmd c) const { return handlers_[index_of(c)]; }

 private:
  std::array<Handler, kCommandCount> handlers_{};
};

}  // namespace ipc
