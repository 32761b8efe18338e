#include "Platform/CodeSigning/SignatureRecord.h"

#include <algorithm>
#include <cstring>

namespace Platform::CodeSigning {
namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'V', 'S', 'I', 'G', 0, 2, 0};

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads big-endian fields, checking every length against what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool Read(int width, std::uint64_t& value) {
    if (bytes_.size() - offset_ < static_cast<std::size_t>(width)) return false;
    value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes_[offset_++];
    return true;
  }
  bool Take(std::size_t length, std::vector<std::uint8_t>& out) {
    if (bytes_.size() - offset_ < length) return false;
    out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
               bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + length));
    offset_ += length;
    return true;
  }
  bool AtEnd() const { return offset_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

std::vector<std::uint8_t> EncodeRecord(const SignatureRecord& record) {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  Put(out, record.flags, 4);
  Put(out, record.fileSize, 8);
  out.insert(out.end(), record.fileDigest.begin(), record.fileDigest.end());
  Put(out, record.chain.size(), 2);
  for (const auto& certificate : record.chain) {
    Put(out, certificate.size(), 4);
    out.insert(out.end(), certificate.begin(), certificate.end());
  }
  Put(out, record.signature.size(), 2);
  out.insert(out.end(), record.signature.begin(), record.signature.end());
  return out;
}

std::optional<SignatureRecord> DecodeRecord(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return std::nullopt;
  }
  Reader reader(bytes.subspan(sizeof kMagic));
  SignatureRecord record;
  std::uint64_t value = 0;
  if (!reader.Read(4, value)) return std::nullopt;
  record.flags = static_cast<std::uint32_t>(value);
  if (!reader.Read(8, record.fileSize)) return std::nullopt;
  std::vector<std::uint8_t> digest;
  if (!reader.Take(record.fileDigest.size(), digest)) return std::nullopt;
  std::copy(digest.begin(), digest.end(), record.fileDigest.begin());
  std::uint64_t count = 0;
  if (!reader.Read(2, count) || count == 0 || count > kMaxCertificates) return std::nullopt;
  record.chain.resize(count);
  for (auto& certificate : record.chain) {
    if (!reader.Read(4, value) || value == 0 || value > kMaxCertificateBytes) return std::nullopt;
    if (!reader.Take(value, certificate)) return std::nullopt;
  }
  if (!reader.Read(2, value) || value == 0 || value > kMaxSignatureBytes) return std::nullopt;
  if (!reader.Take(value, record.signature) || !reader.AtEnd()) return std::nullopt;
  return record;
}

std::vector<std::uint8_t> SignedMessage(const SignatureRecord& record) {
  std::vector<std::uint8_t> message(record.fileDigest.begin(), record.fileDigest.end());
  Put(message, record.flags, 4);
  Put(message, record.fileSize, 8);
  return message;
}

}  // namespace Platform::CodeSigning
