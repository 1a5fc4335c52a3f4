/*
 * Renders an account as text, byte fields in upper-case hex and the numbers in decimal.
 */
#include "engine/vm/types.h"

namespace vm {

std::string Account::String() const {
  return "VMAccount{" + common::HexUpper(Address.b) + " B:" + std::to_string(Balance) +
         " C:" + common::HexUpper(Code) + " N:" + std::to_string(Nonce) +
         " S:" + common::HexUpper(StorageRoot.b) + "}";
}

}  // namespace vm
