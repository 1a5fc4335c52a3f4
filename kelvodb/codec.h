// The API codec: one TCodec, shared by the JSON-RPC services and the REST resources, writes
// and reads values in the engine's JSON form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rpc/rpc.h"

namespace kelvodb {

class TCodec final : public rpc::Codec {
 public:
  // Reads r to its end, then DecodeBytes; a read error is returned.
  common::Error Decode(const rpc::Target& v, common::Reader& r) override;
  // Parses the bytes (empty input is a parse error) and fills v; the reader's error text.
  common::Error DecodeBytes(const rpc::Target& v, std::string_view bytes) override;
  // Encodes v whole, then writes it; an encoding error writes nothing.
  common::Error Encode(const rpc::Encodable& v, common::Writer& w) override;
  // Throws common::Panic with the encoding error.
  std::string EncodeBytes(const rpc::Encodable& v) override;
};

std::shared_ptr<rpc::Codec> NewTCodec();

}  // namespace kelvodb
