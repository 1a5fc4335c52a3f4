// Event data records and event names of the ledger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/common/bytes.h"

namespace types {

struct CallData {
  common::Bytes Caller;
  common::Bytes Callee;
  common::Bytes Data;
  uint64_t Value = 0;
  uint64_t Gas = 0;
};

// Fired by the contract machine when one of its calls ends.
struct EventMsgCall {
  std::shared_ptr<types::CallData> CallData;
  common::Bytes Origin;
  common::Bytes TxId;
  common::Bytes Return;
  std::string Exception;
};

// "Acc/%X/Input", "Acc/%X/Output", "Acc/%X/Receive" of an address (upper-case hex).
inline std::string EventStringAccInput(common::ByteSpan addr) {
  return "Acc/" + common::HexUpper(addr) + "/Input";
}
inline std::string EventStringAccOutput(common::ByteSpan addr) {
  return "Acc/" + common::HexUpper(addr) + "/Output";
}
inline std::string EventStringAccReceive(common::ByteSpan addr) {
  return "Acc/" + common::HexUpper(addr) + "/Receive";
}

}  // namespace types
