#include "Source/Core/Identifiers/Crc32.h"
#include "Source/Core/Identifiers/Hash.h"
#include "Source/Core/Identifiers/MurmurHash3.h"
#include "Source/Core/Identifiers/PlainHash.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/ObjectUtils/DataExtensions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  return DataExtensions::hexadecimalString({bytes, bytes + n});
}

TEST(Crc32Test, CheckValueAndChaining) {
  const char* digits = "123456789";
  EXPECT_EQ(RtlComputeCrc32(0, digits, 9), 0xCBF43926u);
  std::uint32_t first = RtlComputeCrc32(0, digits, 4);
  EXPECT_EQ(RtlComputeCrc32(first, digits + 4, 5), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(RtlComputeCrc32(0, "", 0), 0u);
  EXPECT_EQ(RtlComputeCrc32(71, "", 0), 71u);
}

// A checksum folded from short pieces (the inline and table paths) equals the checksum of the whole,
// at every split.
TEST(Crc32Test, ShortAndLongInputsAgree) {
  std::uint8_t data[48];
  for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t length = 17; length <= sizeof data; ++length) {
    const std::uint32_t whole = Crc32(0, data, length);
    for (std::size_t piece = 1; piece <= 16; ++piece) {
      std::uint32_t folded = 0;
      for (std::size_t at = 0; at < length; at += piece) folded = Crc32(folded, data + at, std::min(piece, length - at));
      ASSERT_EQ(folded, whole) << "length " << length << ", pieces of " << piece;
    }
  }
}

// Every path (the inline form for hash keys, the table walk sliced by eight, the library for long
// data) gives the checksum of a plain bit-at-a-time CRC, at random lengths, alignments and starting
// values.
TEST(Crc32Test, EveryPathMatchesTheBitwiseDefinition) {
  auto reference = [](std::uint32_t initial, const std::uint8_t* data, std::size_t length) {
    std::uint32_t crc = ~initial;
    for (std::size_t i = 0; i < length; ++i) {
      crc ^= data[i];
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
  };
  std::vector<std::uint8_t> data(2100);
  std::uint32_t seed = 0x306E;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(next() >> 24);
  for (std::size_t length = 0; length <= 8; ++length) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::uint32_t initial = next();
      ASSERT_EQ(Crc32Small(initial, data.data() + offset, length), reference(initial, data.data() + offset, length))
          << "length " << length << ", offset " << offset;
    }
  }
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 80; ++length) lengths.push_back(length);
  for (std::size_t length : {255, 256, 511, 512, 513, 1024, 2047}) lengths.push_back(length);
  for (int i = 0; i < 200; ++i) lengths.push_back(next() % 2048);
  for (std::size_t length : lengths) {
    const std::size_t offset = next() % 8;
    const std::uint32_t initial = length % 3 == 0 ? 0 : next();
    ASSERT_EQ(Crc32(initial, data.data() + offset, length), reference(initial, data.data() + offset, length))
        << "length " << length << ", offset " << offset;
  }
}

TEST(MurmurHash3Test, PublishedX86_32Vectors) {
  struct Case {
    std::string data;
    std::uint32_t seed, hash;
  } cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xFFFFFFFF, 0x81F16F39},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {"aaaa", 0x9747B28C, 0x5A97808A},
      {"aaa", 0x9747B28C, 0x283E0130},
      {"aa", 0x9747B28C, 0x5D211726},
      {"a", 0x9747B28C, 0x7FA09EA6},
      {"abcd", 0x9747B28C, 0xF0478627},
      {"Hello, world!", 0x9747B28C, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
  };
  for (const Case& c : cases) {
    std::uint32_t h = 0;
    MurmurHash3_x86_32(c.data.data(), c.data.size(), c.seed, &h);
    EXPECT_EQ(h, c.hash) << testing::PrintToString(c.data);
  }
}

// The verification value of the published test suite: hash keys {}, {0}, {0,1}, ... of 0 to 255
// bytes with seed 256 - length, hash the concatenated results with seed 0, take the first 4 bytes.
template <class Fn>
std::uint32_t Verification(Fn hash, std::size_t hashBytes) {
  std::vector<std::uint8_t> key(256), hashes(256 * hashBytes);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    hash(key.data(), i, 256 - i, &hashes[i * hashBytes]);
  }
  std::vector<std::uint8_t> final(hashBytes);
  hash(hashes.data(), hashes.size(), 0, final.data());
  std::uint32_t v;
  std::memcpy(&v, final.data(), 4);
  return v;
}

TEST(MurmurHash3Test, PublishedVerificationValues) {
  EXPECT_EQ(Verification([](const void* d, std::size_t n, std::uint32_t s,
                            void* out) { MurmurHash3_x86_32(d, n, s, static_cast<std::uint32_t*>(out)); },
                         4),
            0xB0F57EE3u);
  EXPECT_EQ(Verification(MurmurHash3_x86_128, 16), 0xB3ECE62Au);
  EXPECT_EQ(Verification(MurmurHash3_x64_128, 16), 0x6384BA69u);
}

TEST(MurmurHash3Test, BuildAndFinalizeOverPiecesEqualsOneShot) {
  const std::string text = "channel=7;sensor=on;upload=off;tail";  // 35 bytes
  std::uint32_t expected = 0;
  MurmurHash3_x86_32(text.data(), text.size(), 0, &expected);
  std::uint32_t h = 0;
  MurmurHash3_x86_32_build(text.data(), 8, 0, &h);
  MurmurHash3_x86_32_build(text.data() + 8, 20, h, &h);
  MurmurHash3_x86_32_build(text.data() + 28, text.size() - 28, h, &h);
  std::uint32_t result = 0;
  MurmurHash3_x86_32_finalize(text.size(), h, &result);
  EXPECT_EQ(result, expected);
}

TEST(PlainHashTest, DigestsOfKnownMessages) {
  struct Case {
    std::uint32_t algorithm;
    std::uint32_t size;
    std::string digest;
  } cases[] = {
      {QvHashAlgorithmMd5, 16, "900150983cd24fb0d6963f7d28e17f72"},
      {QvHashAlgorithmSha1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {QvHashAlgorithmSha256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    Crypto::PlainHash hash;
    ASSERT_EQ(hash.Initialize(c.algorithm), STATUS_SUCCESS);
    std::uint32_t size = 0;
    ASSERT_EQ(hash.GetHashSize(&size), STATUS_SUCCESS);
    EXPECT_EQ(size, c.size);
    std::uint8_t ab[] = {'a', 'b'}, cc[] = {'c'};
    _SIZED_BUFFER first{2, ab}, second{1, cc};
    ASSERT_EQ(hash.Update(&first), STATUS_SUCCESS);
    _SIZED_BUFFER* digest = nullptr;
    ASSERT_EQ(hash.CalculateHash(&second, &digest), STATUS_SUCCESS);
    ASSERT_EQ(digest->Length, c.size);
    EXPECT_EQ(Hex(digest->Buffer, digest->Length), c.digest);
    FreePool(digest);
  }
}

TEST(PlainHashTest, AlgorithmIsBoundByTheFirstSuccessfulInitialize) {
  Crypto::PlainHash hash;
  EXPECT_EQ(hash.Initialize(4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(hash.Initialize(0), STATUS_UNSUCCESSFUL);
  std::uint32_t size = 0;
  EXPECT_EQ(hash.GetHashSize(&size), STATUS_UNSUCCESSFUL);
  std::uint8_t byte = 'x';
  _SIZED_BUFFER one{1, &byte};
  EXPECT_EQ(hash.Update(&one), STATUS_UNSUCCESSFUL);
  _SIZED_BUFFER* digest = nullptr;
  EXPECT_EQ(hash.Finalize(&digest), STATUS_UNSUCCESSFUL);

  ASSERT_EQ(hash.Initialize(QvHashAlgorithmMd5), STATUS_SUCCESS);
  ASSERT_EQ(hash.Update(&one), STATUS_SUCCESS);
  // A later Initialize restarts the same algorithm, whatever it is given.
  ASSERT_EQ(hash.Initialize(QvHashAlgorithmSha256), STATUS_SUCCESS);
  ASSERT_EQ(hash.GetHashSize(&size), STATUS_SUCCESS);
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(hash.Finalize(&digest), STATUS_SUCCESS);
  EXPECT_EQ(Hex(digest->Buffer, digest->Length), "d41d8cd98f00b204e9800998ecf8427e");
  FreePool(digest);
}

TEST(HashComponentTest, AnswersItsInterfacesAndForwardsToTheDigest) {
  IComponent* hash = nullptr;
  ASSERT_EQ(Crypto::HashClass::CreateInstance(nullptr, &hash), STATUS_SUCCESS);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(hash->QueryInterface(5000, &out), STATUS_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(hash->QueryInterface(Crypto::IHashAlgorithm2::kInterfaceId, &out), STATUS_SUCCESS);
  auto* algorithm = static_cast<Crypto::IHashAlgorithm2*>(out);
  ASSERT_EQ(hash->QueryInterface(IComponent::kInterfaceId, &out), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<IComponent*>(out)->Release(), 2u);
  EXPECT_EQ(hash->Release(), 1u);

  ASSERT_EQ(algorithm->Initialize(QvHashAlgorithmSha1), STATUS_SUCCESS);
  std::uint8_t abc[] = {'a', 'b', 'c'};
  _SIZED_BUFFER data{3, abc};
  _SIZED_BUFFER* digest = nullptr;
  ASSERT_EQ(algorithm->CalculateHash(&data, &digest), STATUS_SUCCESS);
  EXPECT_EQ(Hex(digest->Buffer, digest->Length), "a9993e364706816aba3e25717850c26c9cd0d89d");
  FreePool(digest);
  EXPECT_EQ(algorithm->Release(), 0u);
}

}  // namespace
