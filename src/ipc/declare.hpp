#pragma once
// One declaration per command: its body's C++ signature (result and parameters, in declaration
// order), the declared parameter names and the doc text. The route comes from commands.def; the
// binding, the body slot and the signature record are all derived from this one declaration, so they
// cannot disagree.
//
//   LYCEO_IPC_DECL(ssh_stop, "",
//                  Fallible<server::SshConnection>(AppHandle, Webview, std::shared_ptr<ssh::SshState>,
//                                                  std::string),
//                  "app", "webview", "state", "id")
//
// Result forms: `void` (no result type, answered null), `T` (cannot fail), `Fallible<T>` (T or an error
// string; `Fallible<void>` is nothing or an error string).
//
// Parameter types must be complete only where a body is registered (ipc/command_table.hpp) and, for
// the decoded ones, where the signature records are built; managed states can stay forward-declared
// in the declaring folder's commands.hpp.

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "framework/app.hpp"
#include "ipc/binding.hpp"
#include "ipc/command_list.hpp"

namespace ipc {

template <class T>
using Fallible = std::expected<T, std::string>;

using framework::AppHandle;
using framework::Webview;
using framework::Window;

// The declared names of a command's parameters, injected ones included.
struct Names {
  static constexpr std::size_t capacity = 8;
  std::array<std::string_view, capacity> items{};
  std::size_t size = 0;

  template <class... S>
  constexpr Names(S... names) : items{std::string_view(names)...}, size(sizeof...(S)) {
    static_assert(sizeof...(S) <= capacity);
  }
  constexpr std::string_view operator[](std::size_t i) const { return items[i]; }
};

// Primary template: a command without a declaration.
template <Cmd C>
struct Decl {
  static constexpr bool declared = false;
};

template <class Sig>
struct Declared;
template <class R, class... P>
struct Declared<R(P...)> {
  static constexpr bool declared = true;
  using Result = R;
  using Params = std::tuple<P...>;
  static constexpr std::size_t arity = sizeof...(P);
};

#define LYCEO_IPC_DECL(cmd, doc_text, signature, ...)                               \
  template <>                                                                       \
  struct Decl<Cmd::cmd> : Declared<signature> {                                     \
    static constexpr std::string_view doc = doc_text;                               \
    static constexpr Names names{__VA_ARGS__};                                      \
    static_assert(names.size == arity, "one declared name per parameter of " #cmd); \
  }

template <Cmd C>
inline constexpr bool is_declared_v = Decl<C>::declared;

}  // namespace ipc
