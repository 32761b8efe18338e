#pragma once
// The detached signature record that sits beside a signed file as "<file>.qvsig": the signer's
// certificate chain (leaf first, DER), the signature flags, and an ECDSA signature over the SHA-256 of
// the file followed by the flags. Big-endian, packed:
//   "QVSIG" 0 1 0 | flags u32 | certificate count u16 (1..8) | per certificate: length u32 (1..65536),
//   DER | signature length u16 (1..512) | signature. Nothing may follow.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Platform::CodeSigning {

struct SignatureRecord {
  std::uint32_t flags = 0;
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> signature;
};

inline constexpr std::size_t kMaxCertificates = 8;
inline constexpr std::size_t kMaxCertificateBytes = 65536;
inline constexpr std::size_t kMaxSignatureBytes = 512;
// A record file larger than this is not read.
inline constexpr std::size_t kMaxRecordBytes =
    8 + 4 + 2 + kMaxCertificates * (4 + kMaxCertificateBytes) + 2 + kMaxSignatureBytes;

std::vector<std::uint8_t> EncodeRecord(const SignatureRecord& record);
// None when the bytes are not exactly one well-formed record.
std::optional<SignatureRecord> DecodeRecord(std::span<const std::uint8_t> bytes);

// The bytes the signature covers: the file's SHA-256 then the flags, big-endian.
std::vector<std::uint8_t> SignedMessage(std::span<const std::uint8_t, 32> fileDigest, std::uint32_t flags);

}  // namespace Platform::CodeSigning
