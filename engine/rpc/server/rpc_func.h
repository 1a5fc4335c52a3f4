// RPCFunc: one route's handler with its typed parameters, the argument names that the URL
// and JSON-RPC endpoints read them under, and the text the request log shows for them.
//
// Every argument is read in order by the engine codec's JSON reader into the handler's own
// parameter type (integers exactly, byte strings from hex, transactions as [type, object]),
// so a value that does not fit its type never reaches the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/binary/json.h"
#include "engine/binary/registry.h"
#include "engine/common/error.h"
#include "engine/rpc/types/types.h"

namespace rpc::server {

namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class E>
struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};

}  // namespace detail

// The name the request log gives a value of type T in place of the value itself.
template <class T>
std::string TypeLabel() {
  if constexpr (detail::IsSharedPtr<T>::value) {
    using E = typename detail::IsSharedPtr<T>::Elem;
    if constexpr (binary::Interface<E>) {
      return binary::TypeName<E>();
    } else {
      std::string label = "*";
      label += TypeLabel<E>();
      return label;
    }
  } else if constexpr (detail::IsVector<T>::value) {
    std::string label = "[]";
    label += TypeLabel<typename detail::IsVector<T>::Elem>();
    return label;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else {
    return binary::TypeName<T>();
  }
}

class RPCFunc {
 public:
  // What one call gave: the result (null when the handler failed), the handler's error, and
  // the log forms of the arguments and of the two results.
  struct Outcome {
    std::shared_ptr<const types::Value> result;
    common::Error err;
    std::string args;
    std::string returns;
  };
  // Reads one argument per parsed value, in order, and calls the handler with them. The
  // first value that does not read as its parameter's type ends it with that error in
  // decodeErr; the handler is not called then. REQUIRES: params.size() == ArgNames().size().
  using Invoker = std::function<Outcome(std::span<const nlohmann::json* const> params,
                                        common::Error& decodeErr)>;

  RPCFunc(Invoker f, std::vector<std::string> args, std::vector<std::string> returns,
          std::vector<std::string> argNames)
      : f_(std::move(f)),
        args_(std::move(args)),
        returns_(std::move(returns)),
        argNames_(std::move(argNames)) {}

  Outcome Call(std::span<const nlohmann::json* const> params, common::Error& decodeErr) const {
    return f_(params, decodeErr);
  }
  // The parameters' and results' type names, and the argument names, in order.
  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<std::string>& Returns() const { return returns_; }
  const std::vector<std::string>& ArgNames() const { return argNames_; }

 private:
  Invoker f_;
  std::vector<std::string> args_;
  std::vector<std::string> returns_;
  std::vector<std::string> argNames_;
};

// The route table: route name ("status", "unsafe/sign_tx") to its function.
using FuncMap = std::map<std::string, std::shared_ptr<const RPCFunc>>;

namespace detail {

// A text argument is shown as itself; every other one by its type's name, so that keys and
// other secrets inside arguments never reach the log.
template <class T>
void appendLogForm(std::string& out, const T& v) {
  if (out.size() > 1) out.push_back(' ');
  if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else {
    out += "<" + TypeLabel<T>() + " Value>";
  }
}

template <class R, class... A, size_t... I>
RPCFunc::Outcome invoke(types::Result<R> (*f)(A...),
                        [[maybe_unused]] std::span<const nlohmann::json* const> params,
                        [[maybe_unused]] common::Error& decodeErr, std::index_sequence<I...>) {
  std::tuple<std::decay_t<A>...> args;
  bool ok = true;
  (([&] {
     if (!ok) return;
     common::Error err;
     binary::ReadJSONObject(std::get<I>(args), *params[I], err);
     if (err) {
       decodeErr = err;
       ok = false;
     }
   }()),
   ...);
  RPCFunc::Outcome out;
  if (!ok) return out;
  out.args = "[";
  (appendLogForm(out.args, std::get<I>(args)), ...);
  out.args += "]";
  types::Result<R> r = f(std::move(std::get<I>(args))...);
  out.returns = "[<" + TypeLabel<R>() + " Value> <error Value>]";
  if (r.Err) {
    out.err = std::move(r.Err);
  } else {
    out.result = types::MakeValue<R>(std::move(r.Value));
  }
  return out;
}

}  // namespace detail

// The function of handler f whose arguments are read under argNames, in order. Throws
// common::Panic unless there is one name per parameter of f.
template <class R, class... A>
std::shared_ptr<const RPCFunc> NewRPCFunc(types::Result<R> (*f)(A...),
                                          std::vector<std::string> argNames) {
  if (argNames.size() != sizeof...(A)) {
    throw common::Panic("NewRPCFunc: " + std::to_string(argNames.size()) + " names for " +
                        std::to_string(sizeof...(A)) + " parameters");
  }
  RPCFunc::Invoker call = [f](std::span<const nlohmann::json* const> params,
                              common::Error& decodeErr) {
    return detail::invoke(f, params, decodeErr, std::index_sequence_for<A...>{});
  };
  return std::make_shared<const RPCFunc>(
      std::move(call), std::vector<std::string>{TypeLabel<std::decay_t<A>>()...},
      std::vector<std::string>{TypeLabel<R>(), "error"}, std::move(argNames));
}

}  // namespace rpc::server
