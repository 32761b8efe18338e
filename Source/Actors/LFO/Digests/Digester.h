#pragma once
// Running digests of a payload fed chunk by chunk: nothing, zlib's CRC-32 (sent least significant byte
// first) or SHA-256. One digester per payload; chunks go in in order.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace LFO {

using Bytes = std::vector<std::uint8_t>;

class Digester {
 public:
  virtual ~Digester() = default;
  virtual Digester& update(std::span<const std::uint8_t> chunk) = 0;
  virtual Bytes finalize() = 0;
};

class NoneDigester final : public Digester {
 public:
  Digester& update(std::span<const std::uint8_t>) override { return *this; }
  Bytes finalize() override { return {}; }
};

class CRC32 final : public Digester {
 public:
  Digester& update(std::span<const std::uint8_t> chunk) override;
  Bytes finalize() override;
  std::uint32_t crc = 0;
};

class SHA256Hasher final : public Digester {
 public:
  SHA256Hasher();
  ~SHA256Hasher() override;
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;
  Digester& update(std::span<const std::uint8_t> chunk) override;
  Bytes finalize() override;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace LFO
