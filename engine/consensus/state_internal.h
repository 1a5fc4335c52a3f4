// Helpers shared by the files of ConsensusState.
#pragma once

#include <algorithm>

#include "engine/common/bytes.h"
#include "engine/logger/logger.h"

namespace consensus::internal {

// Whether a debug line would be written: lines whose text must be formatted first are
// skipped otherwise (the module logger forwards to the root handler).
inline bool DebugEnabled() {
  logger::HandlerPtr h = logger::CurrentRootHandler();
  return h && h->Enabled(logger::Lvl::Debug);
}

inline bool SameBytes(common::ByteSpan a, common::ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace consensus::internal
