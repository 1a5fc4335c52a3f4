/*
 * Writes event data as JSON: a single record goes straight to the RPC layer's writer, and a poll
 * response joins its records with commas inside one "events" array.
 */
#include "kelvodb/pipe/types.h"

#include "engine/binary/json.h"
#include "engine/rpc/types/types.h"

namespace kelvodb::pipe {

void WriteEventJSON(const events::EventData& data, binary::JSONWriter& w) {
  rpc::types::WriteEventDataJSON(data, w);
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
