// Values the client API writes and fills with its codec, without the codec's templates
// leaking into every interface: a Value holds any record the engine's JSON form can write
// (or one with its own WriteJSON), a Target any value it can fill.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <utility>

#include "engine/account/priv_account.h"
#include "engine/binary/json.h"
#include "engine/common/error.h"

namespace rpc {

// Something the codec can write in the engine's JSON form.
class Encodable {
 public:
  virtual ~Encodable() = default;
  // Appends the JSON form to w.out; failures go to w.err (the first one wins).
  virtual void WriteJSON(binary::JSONWriter& w) const = 0;
  // The text of trace lines: the JSON form with every private key left out.
  virtual void WriteTrace(binary::JSONWriter& w) const { WriteJSON(w); }
  // Whether the trace text differs from the JSON form (something is left out).
  virtual bool Redacts() const { return false; }
};

// How a value of T is written for trace lines: as its JSON form, unless a specialisation for
// a record that carries a private key (kRedacts true) writes it without the key.
template <class T>
struct TraceForm {
  static constexpr bool kRedacts = false;
};

// A private account shows its address and public key only.
void WritePrivAccountTrace(const account::PrivAccount& a, binary::JSONWriter& w);
template <>
struct TraceForm<account::PrivAccount> {
  static constexpr bool kRedacts = true;
  static void Write(const account::PrivAccount& v, binary::JSONWriter& w) {
    WritePrivAccountTrace(v, w);
  }
};

// An immutable, shared result value of any type; empty means JSON null.
class Value final : public Encodable {
 public:
  Value() = default;

  template <class T>
  static Value Of(std::shared_ptr<const T> v) {
    Value out;
    if (v) out.impl_ = std::make_shared<const model<T>>(std::move(v));
    return out;
  }
  template <class T>
  static Value Of(std::shared_ptr<T> v) {
    return Of(std::shared_ptr<const T>(std::move(v)));
  }
  template <class T>
  static Value Of(T v) {
    return Of(std::make_shared<const T>(std::move(v)));
  }

  bool Empty() const { return impl_ == nullptr; }
  // The held value when it is a T, else null.
  template <class T>
  const T* As() const {
    if (!impl_ || impl_->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(impl_->get());
  }

  void WriteJSON(binary::JSONWriter& w) const override {
    if (w.err) return;
    if (!impl_) {
      w.out.append("null");
      return;
    }
    impl_->write(w);
  }
  void WriteTrace(binary::JSONWriter& w) const override {
    if (w.err) return;
    if (!impl_) {
      w.out.append("null");
      return;
    }
    impl_->trace(w);
  }
  bool Redacts() const override { return impl_ && impl_->redacts(); }

 private:
  struct concept_ {
    virtual ~concept_() = default;
    virtual void write(binary::JSONWriter& w) const = 0;
    virtual void trace(binary::JSONWriter& w) const = 0;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
    virtual bool redacts() const = 0;
  };
  template <class T>
  struct model final : concept_ {
    explicit model(std::shared_ptr<const T> v) : v(std::move(v)) {}
    void write(binary::JSONWriter& w) const override {
      if constexpr (requires { v->WriteJSON(w); }) {
        v->WriteJSON(w);
      } else if constexpr (binary::Interface<T>) {
        // Written through the interface: its type byte, then the concrete value.
        binary::WriteJSONTo(std::const_pointer_cast<T>(v), w);
      } else {
        binary::WriteJSONTo(*v, w);
      }
    }
    void trace(binary::JSONWriter& w) const override {
      if constexpr (TraceForm<T>::kRedacts) {
        TraceForm<T>::Write(*v, w);
      } else {
        write(w);
      }
    }
    const std::type_info& type() const override { return typeid(T); }
    const void* get() const override { return v.get(); }
    bool redacts() const override { return TraceForm<T>::kRedacts; }
    std::shared_ptr<const T> v;
  };

  std::shared_ptr<const concept_> impl_;
};

// A value for the codec to fill from parsed JSON, referring to the caller's object.
class Target {
 public:
  template <class T>
  explicit Target(T& v) : obj_(&v), read_(&readInto<T>) {}

  // Fills the object from g the way binary::ReadJSONObject does (or with the object's own
  // ReadJSON(g, err) when it has one); the error is the reader's.
  void Read(const nlohmann::json& g, common::Error& err) const { read_(obj_, g, err); }

 private:
  template <class T>
  static void readInto(void* obj, const nlohmann::json& g, common::Error& err) {
    T& v = *static_cast<T*>(obj);
    if constexpr (requires { v.ReadJSON(g, err); }) {
      v.ReadJSON(g, err);
    } else {
      binary::ReadJSONObject(v, g, err);
    }
  }

  void* obj_;
  void (*read_)(void*, const nlohmann::json&, common::Error&);
};

// The trace text of v (its JSON form without private keys), for "%v" in trace lines.
std::string TraceText(const Encodable& v);

}  // namespace rpc
