// The plain SHA-256 functions: through EVP a node's digest costs a third more (its input is a
// few blocks, so each digest's set-up counts). Defined before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engine/merkle/iavl_node.h"

#include <openssl/sha.h>

#include <cstring>

namespace merkle {
namespace internal {

Sha256::Sha256() : ctx_(new SHA256_CTX) {}

Sha256::~Sha256() { delete static_cast<SHA256_CTX*>(ctx_); }

NodeHash Sha256::Sum(common::ByteSpan data) {
  NodeHash out;
  auto* c = static_cast<SHA256_CTX*>(ctx_);
  if (SHA256_Init(c) != 1 || SHA256_Update(c, data.data(), data.size()) != 1 ||
      SHA256_Final(out.data(), c) != 1) {
    throw common::Panic("digest failed");
  }
  return out;
}

void AppendByteSlice(common::Bytes& out, common::ByteSpan b) {
  binary::AppendUvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

bool AppendBasicString(common::Bytes& out, const binary::BasicValue& v) {
  const uint8_t* data;
  size_t len;
  uint8_t tag;
  if (const auto* b = std::get_if<common::Bytes>(&v)) {
    data = b->data();
    len = b->size();
    tag = 0x11;
  } else if (const auto* str = std::get_if<std::string>(&v)) {
    data = reinterpret_cast<const uint8_t*>(str->data());
    len = str->size();
    tag = 0x10;
  } else {
    return false;
  }
  // The codec writes the tag, then the string as a length (a size byte and the magnitude's
  // bytes) and its bytes.
  binary::AppendUvarint(out, 2 + static_cast<size_t>(binary::UvarintSize(len)) + len);
  out.push_back(tag);
  binary::AppendUvarint(out, len);
  out.insert(out.end(), data, data + len);
  return true;
}

}  // namespace internal

}  // namespace merkle
