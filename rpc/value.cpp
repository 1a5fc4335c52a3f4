/*
 * Builds trace text through WriteTrace; a failed write gives the error message in angle brackets
 * instead of the partial JSON.
 */
#include "rpc/value.h"

namespace rpc {

void WritePrivAccountTrace(const account::PrivAccount& a, binary::JSONWriter& w) {
  w.out.append("{\"address\":");
  binary::WriteJSONTo(a.Address, w);
  w.out.append(",\"pub_key\":");
  binary::WriteJSONTo(a.PubKey, w);
  w.out.push_back('}');
}

std::string TraceText(const Encodable& v) {
  binary::JSONWriter w;
  v.WriteTrace(w);
  if (w.err) return "<" + w.err.Message() + ">";
  return std::move(w.out);
}

}  // namespace rpc
