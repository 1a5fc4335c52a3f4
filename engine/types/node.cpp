/*
 * Cuts a dotted version into three pieces and decides by them, and by the chain id, whether two
 * nodes may talk. Pieces are compared as text, so "03" and "3" differ.
 */
#include "engine/types/node.h"

namespace types {

common::Error splitVersion(std::string_view version, std::string& major, std::string& minor,
                           std::string& patch) {
  size_t a = version.find('.');
  // Without a first dot, b becomes npos as well, so the test below catches both cases; "0.3.0"
  // gives a = 1 and b = 3.
  size_t b = a == std::string_view::npos ? a : version.find('.', a + 1);
  if (b == std::string_view::npos || version.find('.', b + 1) != std::string_view::npos) {
    return common::Error("Invalid version format " + std::string(version));
  }
  major = std::string(version.substr(0, a));
  minor = std::string(version.substr(a + 1, b - a - 1));
  patch = std::string(version.substr(b + 1));
  return common::Error();
}

common::Error NodeInfo::CompatibleWith(const NodeInfo& other) const {
  std::string major, minor, patch;
  if (auto e = splitVersion(Version, major, minor, patch)) return e;
  std::string oMajor, oMinor, oPatch;
  if (auto e = splitVersion(other.Version, oMajor, oMinor, oPatch)) return e;
  if (major != oMajor) {
    return common::Error("Peer is on a different major version. Got " + oMajor + ", expected " +
                         major);
  }
  // Patch is split but not compared: "0.3.0" accepts "0.3.7".
  if (minor != oMinor) {
    return common::Error("Peer is on a different minor version. Got " + oMinor + ", expected " +
                         minor);
  }
  if (ChainID != other.ChainID) {
    return common::Error("Peer is on a different chain_id. Got " + other.ChainID + ", expected " +
                         ChainID);
  }
  return common::Error();
}

}  // namespace types
