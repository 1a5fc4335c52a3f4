// Byte sinks and sources of the codec's count-and-error convention.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/error.h"

namespace common {

// End of data before the first byte of a read, and part-way through one.
extern const Error ErrEOF;            // "EOF"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

// A byte sink. Write accepts up to len bytes, returns how many it took and sets err when it
// could not take them all.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual size_t Write(const uint8_t* p, size_t len, Error& err) = 0;
};

// A byte source. Read delivers between 0 and len bytes; at the end of the data it delivers 0
// and sets err to ErrEOF.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t Read(uint8_t* p, size_t len, Error& err) = 0;
};

// Appends to a byte vector; never fails.
class BufferWriter final : public Writer {
 public:
  BufferWriter() = default;
  explicit BufferWriter(size_t reserve) { buf_.reserve(reserve); }
  size_t Write(const uint8_t* p, size_t len, Error&) override {
    buf_.insert(buf_.end(), p, p + len);
    return len;
  }
  const Bytes& bytes() const { return buf_; }
  Bytes& bytes() { return buf_; }
  Bytes Take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads from a byte span the caller keeps alive.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(ByteSpan data) : data_(data) {}
  size_t Read(uint8_t* p, size_t len, Error& err) override {
    if (pos_ >= data_.size()) {
      if (len > 0) err = ErrEOF;
      return 0;
    }
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Remaining() const { return data_.size() - pos_; }
  size_t Position() const { return pos_; }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

// Replays Prefix first, then reads the inner source. One call never mixes replayed and fresh
// bytes.
class PrefixedReader final : public Reader {
 public:
  PrefixedReader(Bytes prefix, Reader& inner) : prefix_(std::move(prefix)), inner_(inner) {}
  size_t Read(uint8_t* p, size_t len, Error& err) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(len, prefix_.size() - pos_);
      std::memcpy(p, prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return inner_.Read(p, len, err);
  }

 private:
  Bytes prefix_;
  size_t pos_ = 0;
  Reader& inner_;
};

}  // namespace common
