// The peer handshake: right after the TCP connect each side writes its own NodeInfo (the
// codec's binary form, no type byte, no length prefix) and reads the other's.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "engine/common/error.h"
#include "engine/p2p/socket.h"
#include "engine/types/node.h"

namespace p2p {

// A peer that has not finished the exchange by then is given up.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The largest record accepted from a peer; a longer one fails the handshake.
inline constexpr size_t kMaxNodeInfoSize = 64 * 1024;

extern const common::Error ErrHandshakeTooLarge;  // "Peer handshake record too large"

// Writes ours and reads the peer's record at the same time (neither side waits for the other
// before writing, so two nodes dialling each other never deadlock), within timeout of the
// process clock. Returns the write error if the write failed, else the read error, else
// fills peerNodeInfo. Neither closes conn nor checks the record; the deadlines it set are
// lifted again before it returns.
common::Error peerHandshake(const std::shared_ptr<TCPConn>& conn, const types::NodeInfo& ours,
                            types::NodeInfo& peerNodeInfo,
                            std::chrono::steady_clock::duration timeout = kHandshakeTimeout);

// A one-line text of a record, for logs.
std::string nodeInfoString(const types::NodeInfo& info);

}  // namespace p2p
