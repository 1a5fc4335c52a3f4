// Structured logging: records of a level, a message and key-value pairs, handed to a handler.
//
// A Logger is a cheap handle on a node that carries context pairs. Children made with New
// carry their parent's pairs and forward to whatever handler the nearest ancestor holds at
// the moment of logging, so replacing the root's handler reaches every child that did not
// install one of its own.
//
// Values in the pairs are kept by reference for the duration of the call (nothing is copied
// or formatted when the record is filtered out); context pairs given to New are copied.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/time.h"

namespace logger {

// From most to least severe; a filter at a level passes that level and every lower number.
enum class Lvl : int { Crit = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "crit", "eror", "warn", "info", "dbug".
std::string_view LvlString(Lvl lvl);

// A value whose text form is produced only if the record is written: it points at the
// caller's object, so it lives no longer than the logging call.
struct Lazy {
  const void* obj;
  void (*append)(const void* obj, std::string& out);
};

// The value of one pair. string_view, ByteSpan and Lazy refer to the caller's memory.
using Value = std::variant<std::monostate,  // nil
                           bool, int64_t, uint64_t, double, std::string_view, std::string,
                           common::ByteSpan, common::Time, common::Error, Lazy>;

struct Field {
  std::string_view key;
  Value value;
};

struct Record {
  common::Time time;  // UTC; formats show it in local time
  Lvl lvl;
  std::string_view msg;
  std::span<const Field> ctx;   // the logger's context pairs
  std::span<const Field> call;  // the pairs given with the message
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes or forwards r. Must be safe to call from many threads at once.
  virtual void Log(const Record& r) = 0;
  // False when a record of lvl would certainly be dropped; lets callers skip building it.
  virtual bool Enabled(Lvl) const { return true; }
};
using HandlerPtr = std::shared_ptr<Handler>;

namespace internal {

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
Value MakeValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value(std::in_place_type<bool>, v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return Value();
  } else if constexpr (std::is_enum_v<D>) {
    return MakeValue(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(std::in_place_type<int64_t>, v);
  } else if constexpr (std::is_integral_v<D>) {
    return Value(std::in_place_type<uint64_t>, v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(std::in_place_type<double>, v);
  } else if constexpr (std::is_array_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return Value(std::in_place_type<std::string_view>, std::string_view(v));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) return Value();
    return Value(std::in_place_type<std::string_view>, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::in_place_type<std::string_view>, std::string_view(v));
  } else if constexpr (std::is_same_v<D, common::Error>) {
    return Value(std::in_place_type<common::Error>, v);
  } else if constexpr (std::is_same_v<D, common::Time>) {
    return Value(std::in_place_type<common::Time>, v);
  } else if constexpr (std::is_convertible_v<const T&, common::ByteSpan>) {
    return Value(std::in_place_type<common::ByteSpan>, common::ByteSpan(v));
  } else if constexpr (requires { v.String(); }) {
    return Value(std::in_place_type<Lazy>, Lazy{&v, [](const void* p, std::string& out) {
                                                  out += static_cast<const T*>(p)->String();
                                                }});
  } else {
    static_assert(kAlwaysFalse<T>, "logger: no text form for this value type");
  }
}

// The pairs k0, v0, k1, v1, ... as fields that refer to the arguments.
template <class... KV>
auto MakeFields(const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "logger: key-value pairs come in twos");
  auto t = std::forward_as_tuple(kv...);
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<Field, sizeof...(I)>{
        Field{std::string_view(std::get<2 * I>(t)), MakeValue(std::get<2 * I + 1>(t))}...};
  }
  (std::make_index_sequence<sizeof...(KV) / 2>{});
}

// A logger's shared state. Immutable after construction except for its handler.
class Node {
 public:
  // A node with parent's context pairs followed by extra (copied, so they own their text).
  Node(std::shared_ptr<const Node> parent, std::span<const Field> extra);

  // The handler of this node or of its nearest ancestor that has one.
  Handler* Current() const {
    for (const Node* n = this; n != nullptr; n = n->parent_.get()) {
      if (Handler* h = n->handler_.load(std::memory_order_acquire)) return h;
    }
    return nullptr;
  }
  void SetHandler(HandlerPtr h);
  HandlerPtr GetHandler() const;
  std::span<const Field> Ctx() const { return ctx_; }

 private:
  std::shared_ptr<const Node> parent_;
  std::vector<std::string> texts_;  // owns the keys and text values that ctx_ refers to
  std::vector<Field> ctx_;
  std::atomic<Handler*> handler_{nullptr};
  mutable std::mutex mu_;
  HandlerPtr owned_;  // guarded by mu_; handler_ points into it
};

void Dispatch(const Node& node, Handler* h, Lvl lvl, std::string_view msg,
              std::span<const Field> call);

}  // namespace internal

class Logger {
 public:
  // A handle on the root logger.
  Logger();

  // A child carrying this logger's pairs followed by kv (keys and values copied).
  template <class... KV>
  Logger New(const KV&... kv) const {
    auto extra = internal::MakeFields(kv...);
    return Logger(std::make_shared<internal::Node>(node_, extra));
  }

  template <class... KV>
  void Log(Lvl lvl, std::string_view msg, const KV&... kv) const {
    Handler* h = node_->Current();
    if (h == nullptr || !h->Enabled(lvl)) return;
    auto call = internal::MakeFields(kv...);
    internal::Dispatch(*node_, h, lvl, msg, call);
  }
  template <class... KV>
  void Crit(std::string_view msg, const KV&... kv) const {
    Log(Lvl::Crit, msg, kv...);
  }
  template <class... KV>
  void Error(std::string_view msg, const KV&... kv) const {
    Log(Lvl::Error, msg, kv...);
  }
  template <class... KV>
  void Warn(std::string_view msg, const KV&... kv) const {
    Log(Lvl::Warn, msg, kv...);
  }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    Log(Lvl::Info, msg, kv...);
  }
  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) const {
    Log(Lvl::Debug, msg, kv...);
  }

  // Installs h for this logger and its children that have none of their own; null makes
  // this logger follow its parent again (the root then drops everything). Every handler
  // ever installed stays alive until the process ends, since another thread may be inside
  // it: install a few at start-up, not one per request.
  void SetHandler(HandlerPtr h) const { node_->SetHandler(std::move(h)); }
  // The handler installed on this logger itself, or null when it follows its parent.
  HandlerPtr GetHandler() const { return node_->GetHandler(); }

 private:
  explicit Logger(std::shared_ptr<internal::Node> node) : node_(std::move(node)) {}
  friend const Logger& Root();
  std::shared_ptr<internal::Node> node_;
};

// The process-wide root logger. It starts with an unfiltered terminal-format handler on
// standard output and lives until the process ends.
const Logger& Root();

}  // namespace logger
