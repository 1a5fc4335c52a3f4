/*
 * Collects a record's sign bytes by running its writer against a memory buffer, and hashes that
 * result with SHA-256.
 */
#include "engine/account/signable.h"

#include "engine/binary/hash.h"
#include "engine/binary/primitives.h"

namespace account {

common::Bytes SignBytes(std::string_view chainID, const Signable& o) {
  common::BufferWriter w;
  int64_t n = 0;
  common::Error err;
  o.WriteSignBytes(chainID, w, n, err);
  if (err) throw common::Panic(err.Message());
  return w.Take();
}

common::Bytes HashSignBytes(std::string_view chainID, const Signable& o) {
  common::Bytes sb = SignBytes(chainID, o);
  binary::DigestWriter d(binary::DigestWriter::kSha256);
  int64_t n = 0;
  common::Error err;
  // The length prefix is hashed too: three sign bytes enter the digest as 01 03 and then the
  // bytes.
  binary::WriteByteSlice(sb, d, n, err);
  if (err) throw common::Panic(err.Message());
  return d.Sum();
}

}  // namespace account
