/*
 * Reads random bytes from the kernel with getrandom, looping until the request is filled or the
 * source fails.
 */
#include "engine/vm/randentropy/randentropy.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/common/error.h"

namespace vm::randentropy {

const CryptoRandReader Reader;

size_t CryptoRandReader::Read(uint8_t* p, size_t n) const {
  size_t done = 0;
  while (done < n) {
    // May return fewer bytes than asked, so each pass continues behind those already written.
    ssize_t got = getrandom(p + done, n - done, 0);
    if (got < 0) {
      // A signal interrupted the call before it delivered anything; try again.
      if (errno == EINTR) continue;
      throw common::Panic(std::string("reading from crypto/rand failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
  return n;
}

common::Bytes GetEntropyCSPRNG(size_t n) {
  common::Bytes b(n);
  Reader.Read(b.data(), n);
  return b;
}

}  // namespace vm::randentropy
