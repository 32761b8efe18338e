#pragma once
// The detached signature record that sits beside a signed file as "<file>.qvsig": the signer's
// certificate chain (leaf first, DER), the signature flags, the signed file's size and SHA-256, and an
// ECDSA signature over that SHA-256, the flags and the size. The size and digest are signed and carried
// in the record so that a checker proves them before it reads the file, and reads no more of it than a
// signer signed. Big-endian, packed:
//   "QVSIG" 0 2 0 | flags u32 | file size u64 | file SHA-256 (32 bytes) | certificate count u16 (1..8) |
//   per certificate: length u32 (1..65536), DER | signature length u16 (1..512) | signature.
//   Nothing may follow.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Platform::CodeSigning {

struct SignatureRecord {
  std::uint32_t flags = 0;
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> signature;
  std::uint64_t fileSize = 0;
  std::array<std::uint8_t, 32> fileDigest{};
};

inline constexpr std::size_t kMaxCertificates = 8;
inline constexpr std::size_t kMaxCertificateBytes = 65536;
inline constexpr std::size_t kMaxSignatureBytes = 512;
// A record file larger than this is not read.
inline constexpr std::size_t kMaxRecordBytes =
    8 + 4 + 8 + 32 + 2 + kMaxCertificates * (4 + kMaxCertificateBytes) + 2 + kMaxSignatureBytes;

std::vector<std::uint8_t> EncodeRecord(const SignatureRecord& record);
// None when the bytes are not exactly one well-formed record.
std::optional<SignatureRecord> DecodeRecord(std::span<const std::uint8_t> bytes);

// The bytes the signature covers: the file's SHA-256, then the flags and the file's size, big-endian.
std::vector<std::uint8_t> SignedMessage(const SignatureRecord& record);

}  // namespace Platform::CodeSigning
