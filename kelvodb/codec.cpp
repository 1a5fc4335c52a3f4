/*
 * Moves API values between JSON text and memory: both ways of decoding end in one parse of the
 * complete text, and both ways of encoding build the complete text before handing it on.
 */
#include "kelvodb/codec.h"

#include "engine/binary/json.h"

namespace kelvodb {

common::Error TCodec::Decode(const rpc::Target& v, common::Reader& r) {
  std::string data;
  uint8_t buf[4096];
  for (;;) {
    common::Error err;
    size_t n = r.Read(buf, sizeof(buf), err);
    data.append(reinterpret_cast<const char*>(buf), n);
    // Tested after the append, so bytes that arrive together with ErrEOF are kept.
    if (err == common::ErrEOF) break;
    if (err) return err;
    if (n == 0) break;
  }
  return DecodeBytes(v, data);
}

common::Error TCodec::DecodeBytes(const rpc::Target& v, std::string_view bytes) {
  common::Error err;
  nlohmann::json g;
  if (!binary::ParseJSON(bytes, g, err)) return err;
  v.Read(g, err);
  return err;
}

common::Error TCodec::Encode(const rpc::Encodable& v, common::Writer& w) {
  binary::JSONWriter jw;
  v.WriteJSON(jw);
  if (jw.err) return jw.err;
  common::Error err;
  size_t done = 0;
  while (done < jw.out.size()) {
    size_t n =
        w.Write(reinterpret_cast<const uint8_t*>(jw.out.data()) + done, jw.out.size() - done, err);
    done += n;
    if (err) return err;
    // A writer that takes nothing and reports no error would otherwise keep this loop running
    // forever.
    if (n == 0) return common::Error("short write");
  }
  return common::Error();
}

std::string TCodec::EncodeBytes(const rpc::Encodable& v) {
  binary::JSONWriter jw;
  v.WriteJSON(jw);
  if (jw.err) throw common::Panic(jw.err.Message());
  return std::move(jw.out);
}

std::shared_ptr<rpc::Codec> NewTCodec() { return std::make_shared<TCodec>(); }

}  // namespace kelvodb
