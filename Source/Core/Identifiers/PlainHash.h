#pragma once
// A message digest bound to one algorithm (MD5, SHA-1 or SHA-256) from its first successful
// Initialize on. Not shared between threads.

#include "NtCompat/SizedBuffer.h"
#include "NtCompat/Status.h"

#include <cstddef>
#include <cstdint>

enum _QV_HASH_ALGORITHM : std::uint32_t {
  QvHashAlgorithmNone = 0,
  QvHashAlgorithmMd5 = 1,
  QvHashAlgorithmSha1 = 2,
  QvHashAlgorithmSha256 = 3,
};

struct evp_md_ctx_st;

namespace Crypto {

class PlainHash {
 public:
  PlainHash() = default;
  ~PlainHash();
  PlainHash(const PlainHash&) = delete;
  PlainHash& operator=(const PlainHash&) = delete;

  // First call: selects the algorithm (1 to 3, else STATUS_UNSUCCESSFUL) and starts it; a failed
  // start deselects it. Later calls restart the already selected algorithm, whatever is passed.
  NTSTATUS Initialize(std::uint32_t algorithm);
  NTSTATUS GetHashSize(std::uint32_t* size) const;
  NTSTATUS Update(const _SIZED_BUFFER* buffer);
  NTSTATUS Update(const void* data, std::size_t length);
  // A new sized buffer of the digest size (freed with FreePool) holding the digest.
  NTSTATUS Finalize(_SIZED_BUFFER** digest);
  // Finishes into `digest`, which has room for GetHashSize bytes.
  NTSTATUS FinalizeInto(std::uint8_t* digest);
  NTSTATUS CalculateHash(const _SIZED_BUFFER* buffer, _SIZED_BUFFER** digest);

 private:
  std::uint32_t algorithm_ = QvHashAlgorithmNone;
  evp_md_ctx_st* context_ = nullptr;
};

// Digest size of an algorithm, 0 for none or an unknown value.
std::uint32_t QvHashSize(std::uint32_t algorithm);

}  // namespace Crypto
