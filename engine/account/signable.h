// Records that are signed: the bytes a signer signs, and their hash.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"

namespace account {

// A record with canonical sign bytes for a chain (every transaction kind, votes, proposals).
class Signable {
 public:
  virtual ~Signable() = default;
  // Appends the sign bytes for chainID to w under the codec's count-and-error convention:
  // adds the bytes written to n, keeps the first error in err, does nothing once err is set.
  virtual void WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                              common::Error& err) const = 0;
};

// The bytes a signer of o signs for chainID. Throws Panic when the record's writer reports an
// error (a programming error: writing to memory cannot fail).
common::Bytes SignBytes(std::string_view chainID, const Signable& o);

// SHA-256 over the sign bytes taken as one codec byte string: uvarint(length) ‖ sign bytes.
common::Bytes HashSignBytes(std::string_view chainID, const Signable& o);

}  // namespace account
