/*
 * Gathers small writes in a 512-byte buffer and feeds them to an OpenSSL digest. Write fills the
 * buffer, drain empties it into the context, and Sum drains the remainder before finalizing.
 * OpenSSL failures throw Panic, so the Error arguments stay unset.
 */
#include "engine/binary/hash.h"

#include <openssl/evp.h>

#include <cstring>

#include "engine/common/error.h"

namespace binary {
namespace {
// Fetched once: an EVP_MD lookup per digest would cost more than hashing a small record.
const EVP_MD* md(DigestWriter::Algo a) {
  static const EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* rmd = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
  const EVP_MD* m = a == DigestWriter::kSha256 ? sha : rmd;
  if (m == nullptr) throw common::Panic("digest not available from OpenSSL");
  return m;
}
}  // namespace

DigestWriter::DigestWriter(Algo algo) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md(algo), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null is harmless.
    EVP_MD_CTX_free(ctx_);
    throw common::Panic("digest init failed");
  }
}

DigestWriter::~DigestWriter() { EVP_MD_CTX_free(ctx_); }

void DigestWriter::drain() {
  if (used_ > 0 && EVP_DigestUpdate(ctx_, buf_, used_) != 1)
    throw common::Panic("digest update failed");
  used_ = 0;
}

size_t DigestWriter::Write(const uint8_t* p, size_t len, common::Error&) {
  if (len == 0) return 0;  // p may be null then
  // With used_ at 500, a 12-byte write fits exactly and stays buffered; a 13-byte one drains the
  // 500 first.
  if (len <= sizeof buf_ - used_) {
    std::memcpy(buf_ + used_, p, len);
    used_ += len;
    return len;
  }
  // Buffered bytes come earlier in the stream, so they must reach the digest before p does.
  drain();
  if (len >= sizeof buf_) {
    if (EVP_DigestUpdate(ctx_, p, len) != 1) throw common::Panic("digest update failed");
  } else {
    std::memcpy(buf_, p, len);
    used_ = len;
  }
  return len;
}

common::Bytes DigestWriter::Sum() {
  drain();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out, &len) != 1) throw common::Panic("digest final failed");
  return common::Bytes(out, out + len);
}

common::Bytes Sha256(common::ByteSpan data) {
  DigestWriter w(DigestWriter::kSha256);
  common::Error err;
  w.Write(data.data(), data.size(), err);
  return w.Sum();
}

common::Bytes Ripemd160(common::ByteSpan data) {
  DigestWriter w(DigestWriter::kRipemd160);
  common::Error err;
  w.Write(data.data(), data.size(), err);
  return w.Sum();
}

}  // namespace binary
