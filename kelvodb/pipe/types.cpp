#include "kelvodb/pipe/types.h"

#include <any>

#include "engine/binary/json.h"
#include "engine/types/events.h"

namespace kelvodb::pipe {

namespace {

// Writes data when it holds a shared_ptr to one of Ts; false when it holds none of them.
template <class... Ts>
bool writeAny(const events::EventData& data, binary::JSONWriter& w) {
  return ([&] {
    if (const auto* p = std::any_cast<std::shared_ptr<Ts>>(&data)) {
      binary::WriteJSONTo(*p, w);
      return true;
    }
    if (const auto* p = std::any_cast<std::shared_ptr<const Ts>>(&data)) {
      binary::WriteJSONTo(*p, w);
      return true;
    }
    return false;
  }() || ...);
}

}  // namespace

void WriteEventJSON(const events::EventData& data, binary::JSONWriter& w) {
  if (w.err) return;
  if (!data.has_value()) {
    w.out.append("null");
    return;
  }
  if (writeAny<types::Block, types::EventMsgCallTx, types::EventMsgCall, types::Tx, types::SendTx,
               types::CallTx, types::NameTx, types::BondTx, types::UnbondTx, types::RebondTx,
               types::DupeoutTx>(data, w)) {
    return;
  }
  w.err = common::Errorf("Unexpected event data type %s", data.type().name());
}

void PollResponse::WriteJSON(binary::JSONWriter& w) const {
  w.out.append("{\"events\":[");
  bool first = true;
  for (const auto& e : Events) {
    if (!first) w.out.push_back(',');
    first = false;
    WriteEventJSON(e, w);
  }
  w.out.append("]}");
}

}  // namespace kelvodb::pipe
