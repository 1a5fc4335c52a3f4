#include "engine/merkle/iavl_node.h"

#include <openssl/evp.h>

#include <cstring>

namespace merkle {
namespace internal {
namespace {

// Fetched once: OpenSSL 3 would look an implicit digest up again on every init.
const EVP_MD* sha256Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw common::Panic("digest not available from OpenSSL");
  return md;
}

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw common::Panic("digest init failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(ctx_)); }

NodeHash Sha256::Sum(common::ByteSpan data) {
  NodeHash out;
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx(ctx_), sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx(ctx_), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx(ctx_), out.data(), &len) != 1 || len != out.size()) {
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
