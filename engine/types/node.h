// What a node tells a peer in the handshake, and whether two nodes can talk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/binary/field.h"
#include "engine/common/error.h"

namespace types {

struct NodeInfo {
  std::string Moniker;
  std::string ChainID;
  std::string Version;  // major.minor.patch
  std::string Host;
  uint16_t P2PPort = 0;
  uint16_t RPCPort = 0;

  static constexpr std::string_view kTypeName = "types.NodeInfo";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("moniker", &NodeInfo::Moniker), binary::Field("chain_id", &NodeInfo::ChainID),
        binary::Field("version", &NodeInfo::Version), binary::Field("host", &NodeInfo::Host),
        binary::Field("p2p_port", &NodeInfo::P2PPort),
        binary::Field("rpc_port", &NodeInfo::RPCPort));
  }

  // Called on the node's own info with a peer's. No error when both versions are well formed,
  // their major and minor parts are equal as texts, and the chain ids are equal; otherwise
  // the first mismatch in that order (a malformed own version before a malformed peer's).
  common::Error CompatibleWith(const NodeInfo& other) const;
};

// Splits at every "."; exactly three pieces, which may be empty, are (major, minor, patch).
// Otherwise "Invalid version format %v" with the whole text.
common::Error splitVersion(std::string_view version, std::string& major, std::string& minor,
                           std::string& patch);

}  // namespace types
