#pragma once
// Builds a command's signature record from its declaration: the wire arguments in declaration order
// (injected parameters consume their names and yield nothing; a channel and a raw payload are
// arguments), argument types registered before the result type, the result form, the doc text.

#include <string>
#include <type_traits>
#include <utility>

#include "ipc/binding.hpp"
#include "ipc/declare.hpp"
#include "ipc/signatures.hpp"

namespace ipc::detail {

template <class P>
void add_argument(Record& r, SignatureTypes& types, std::string_view name) {
  if constexpr (is_injected_v<P>) {
    return;
  } else if constexpr (is_channel<P>::value) {
    r.args.emplace_back(std::string(name), types.channel_of<typename is_channel<P>::message>());
  } else if constexpr (std::is_same_v<P, Bytes>) {
    // The raw payload, described to the bindings as its bytes.
    SigType byte;
    byte.kind = SigType::Kind::primitive;
    byte.primitive = wire::Prim::u8;
    SigType list;
    list.kind = SigType::Kind::list;
    list.inner.push_back(std::move(byte));
    r.args.emplace_back(std::string(name), std::move(list));
  } else {
    r.args.emplace_back(std::string(name), types.type_of<P>());
  }
}

template <class T>
SigType result_type(SignatureTypes& types) {
  if constexpr (std::is_void_v<T>)
    return SigType::unit();
  else
    return types.type_of<T>();
}

template <Cmd C>
Record build_record(SignatureTypes& types) {
  using D = Decl<C>;
  Record r;
  r.name = std::string(name_of(C));
  r.async = is_async(C);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (add_argument<std::tuple_element_t<I, typename D::Params>>(r, types, D::names[I]), ...);
  }
  (std::make_index_sequence<D::arity>{});
  using R = typename D::Result;
  if constexpr (std::is_void_v<R>) {
    r.result.kind = ResultForm::Kind::none;
  } else if constexpr (is_expected<R>::value) {
    r.result.kind = ResultForm::Kind::result;
    r.result.ok = result_type<typename is_expected<R>::ok_type>(types);
    r.result.err = types.type_of<std::string>();
  } else {
    r.result.kind = ResultForm::Kind::value;
    r.result.ok = types.type_of<R>();
  }
  r.doc = std::string(D::doc);
  return r;
}

}  // namespace ipc::detail
