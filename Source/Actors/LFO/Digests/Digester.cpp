#include "Source/Actors/LFO/Digests/Digester.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "Source/utils/Data.h"

namespace LFO {

Digester& CRC32::update(std::span<const std::uint8_t> chunk) {
  crc = Data::crc32(chunk, crc);
  return *this;
}

Bytes CRC32::finalize() {
  return {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc >> 16),
          static_cast<std::uint8_t>(crc >> 24)};
}

struct SHA256Hasher::Context {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(sha); }
};

// SHA-256 over memory cannot fail short of the allocator failing, which ends the process anyway.
SHA256Hasher::SHA256Hasher() : ctx_(std::make_unique<Context>()) {
  if (ctx_->sha == nullptr || EVP_DigestInit_ex(ctx_->sha, EVP_sha256(), nullptr) != 1) std::abort();
}

SHA256Hasher::~SHA256Hasher() = default;

Digester& SHA256Hasher::update(std::span<const std::uint8_t> chunk) {
  EVP_DigestUpdate(ctx_->sha, chunk.data(), chunk.size());
  return *this;
}

Bytes SHA256Hasher::finalize() {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->sha, digest.data(), &length);
  return digest;
}

}  // namespace LFO
