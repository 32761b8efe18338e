#include "Source/Core/Files/StatmountAnswer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMount = 0x100000000000002aull;  // the unique id asked for

// An answer as the kernel writes struct statmount: its size at 0, the mask of what it wrote at 8, the
// type's offset (from the strings, after the 512 bytes of its fixed part) at 36, the mount's unique id at
// 40; the strings after it. `room` is the size of the buffer handed to the call.
struct Answer {
  std::uint32_t size = 512 + 8;
  std::uint64_t mask = 0x2 | 0x20;
  std::uint32_t typeAt = 3;
  std::uint64_t mountId = kMount;
  std::string strings = std::string("rw", 3) + std::string("ext4", 5);
  std::size_t room = 512 + 256;

  std::vector<unsigned char> Bytes() const {
    std::vector<unsigned char> bytes(room, 0xAA);  // what the kernel did not write is not zero
    const auto put = [&](std::size_t at, const void* value, std::size_t length) {
      if (at + length <= bytes.size()) std::memcpy(bytes.data() + at, value, length);
    };
    put(0, &size, sizeof size);
    put(8, &mask, sizeof mask);
    put(36, &typeAt, sizeof typeAt);
    put(40, &mountId, sizeof mountId);
    put(512, strings.data(), strings.size());
    return bytes;
  }
};

// Forged answers: each length or field the kernel gives is checked against the buffer it wrote into and
// the mount asked for, before a byte is read through it.
TEST(StatmountAnswer, OnlyTheAskedMountsTypeWrittenWithinTheAnswerIsTaken) {
  struct Case {
    const char* name;
    Answer answer;
    const char* type;  // nullptr: no type (EAGAIN)
  };
  const auto with = [](auto change) {
    Answer answer;
    change(answer);
    return answer;
  };
  const Case cases[] = {
      {"as the kernel answers", Answer{}, "ext4"},
      {"the type first among the strings", with([](Answer& a) { a.typeAt = 0, a.strings = std::string("xfs", 4); }),
       "xfs"},
      {"a type ending at the end of what was written", with([](Answer& a) { a.size = 512 + 9; }), "ext4"},
      {"a FUSE server's subtype", with([](Answer& a) { a.strings = std::string("rw\0fuse.sshfs", 14), a.size = 526; }),
       "fuse.sshfs"},
      {"a buffer filled to its end",
       with([](Answer& a) { a.size = 512 + 256, a.strings.resize(256, 'x'), a.strings[255] = 0; }), "ext4"},
      {"another mount's answer", with([](Answer& a) { a.mountId = kMount + 1; }), nullptr},
      {"a mount id of 0", with([](Answer& a) { a.mountId = 0; }), nullptr},
      {"a size past the buffer", with([](Answer& a) { a.size = 512 + 256 + 1; }), nullptr},
      {"a size far past the buffer", with([](Answer& a) { a.size = 0xffffffffu; }), nullptr},
      {"a size below the fixed part", with([](Answer& a) { a.size = 511; }), nullptr},
      {"no size", with([](Answer& a) { a.size = 0; }), nullptr},
      {"the type not written", with([](Answer& a) { a.mask = 0x2; }), nullptr},
      {"the mount's basics not written", with([](Answer& a) { a.mask = 0x20; }), nullptr},
      {"a type offset past what was written", with([](Answer& a) { a.typeAt = 8; }), nullptr},
      {"a type offset past the buffer", with([](Answer& a) { a.typeAt = 0xfffffff0u; }), nullptr},
      {"a type without its end within what was written", with([](Answer& a) { a.size = 512 + 8 - 1; }), nullptr},
      {"a type without its end in the buffer",
       with([](Answer& a) { a.size = 512 + 256, a.strings = "rw" + std::string(254, 'x'); }), nullptr},
      {"an empty type", with([](Answer& a) { a.typeAt = 2; }), nullptr},
      {"a buffer shorter than the fixed part", with([](Answer& a) { a.room = 100; }), nullptr},
      {"nothing", with([](Answer& a) { a.room = 0; }), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> bytes = c.answer.Bytes();
    const auto type = Files::TypeInStatmountAnswer(bytes, kMount);
    if (c.type == nullptr) {
      ASSERT_FALSE(type.has_value()) << "took " << *type;
      EXPECT_EQ(type.error(), EAGAIN);
      continue;
    }
    ASSERT_TRUE(type.has_value()) << type.error();
    EXPECT_EQ(*type, c.type);
  }
}

}  // namespace
