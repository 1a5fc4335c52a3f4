// Hash sinks: the codec writes straight into a digest, no intermediate buffer.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "engine/common/bytes.h"
#include "engine/common/io.h"

namespace binary {

// A Writer over an OpenSSL digest (SHA-256 or RIPEMD-160). The codec writes a record a few
// bytes at a time, so small writes are gathered and handed to the digest in blocks.
class DigestWriter final : public common::Writer {
 public:
  enum Algo { kSha256, kRipemd160 };
  explicit DigestWriter(Algo algo);
  ~DigestWriter() override;
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  size_t Write(const uint8_t* p, size_t len, common::Error& err) override;
  // The digest of everything written; the writer is spent afterwards.
  common::Bytes Sum();

 private:
  void drain();
  EVP_MD_CTX* ctx_;
  size_t used_ = 0;
  uint8_t buf_[512];
};

// One-shot digests.
common::Bytes Sha256(common::ByteSpan data);
common::Bytes Ripemd160(common::ByteSpan data);

}  // namespace binary
