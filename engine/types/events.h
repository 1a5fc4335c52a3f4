// Event data records and event names of the ledger.
//
// "Acc/%X/Input" and "Acc/%X/Output" are fired by transaction execution with the transaction
// (or an EventMsgCallTx for a call), "Acc/%X/Receive" by the contract machine with an
// EventMsgCall; "Bond", "Unbond", "Rebond" and "Dupeout" with the validator transaction;
// "NewBlock" by consensus with the block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/types/tx.h"

namespace types {

struct CallData {
  common::Bytes Caller;
  common::Bytes Callee;
  common::Bytes Data;
  uint64_t Value = 0;
  uint64_t Gas = 0;

  static constexpr std::string_view kTypeName = "types.CallData";
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("caller", &CallData::Caller), binary::Field("callee", &CallData::Callee),
        binary::Field("data", &CallData::Data), binary::Field("value", &CallData::Value),
        binary::Field("gas", &CallData::Gas));
  }
};

// Fired by the execution of a call transaction; Exception is empty when the call succeeded.
struct EventMsgCallTx {
  std::shared_ptr<types::Tx> Tx;
  common::Bytes Return;
  std::string Exception;

  static constexpr std::string_view kTypeName = "types.EventMsgCallTx";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("tx", &EventMsgCallTx::Tx),
                           binary::Field("return", &EventMsgCallTx::Return),
                           binary::Field("exception", &EventMsgCallTx::Exception));
  }
};

// Fired by the contract machine when one of its calls ends.
struct EventMsgCall {
  std::shared_ptr<types::CallData> CallData;
  common::Bytes Origin;
  common::Bytes TxId;
  common::Bytes Return;
  std::string Exception;

  static constexpr std::string_view kTypeName = "types.EventMsgCall";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("call_data", &EventMsgCall::CallData),
                           binary::Field("origin", &EventMsgCall::Origin),
                           binary::Field("tx_id", &EventMsgCall::TxId),
                           binary::Field("return", &EventMsgCall::Return),
                           binary::Field("exception", &EventMsgCall::Exception));
  }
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
