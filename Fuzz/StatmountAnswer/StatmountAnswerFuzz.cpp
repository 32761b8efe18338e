// The answer statmount(2) writes for a mount, as the cached walk reads it for the mount's type: the first
// 8 bytes are the unique mount id asked for, the rest the buffer the answer was written into. A type is
// given only for an answer naming that mount, and it is a string that ends within what the answer says
// it wrote, which lies within the buffer.

#include "Source/Core/Files/StatmountAnswer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::uint64_t)) return 0;
  std::uint64_t id = 0;
  std::memcpy(&id, data, sizeof id);
  const std::span<const unsigned char> answer(data + sizeof id, size - sizeof id);
  const auto type = Files::TypeInStatmountAnswer(answer, id);
  if (!type) return 0;
  if (answer.size() < Files::kStatmountFixedBytes) std::abort();
  std::uint32_t written = 0;
  std::uint32_t at = 0;
  std::uint64_t named = 0;
  std::memcpy(&written, answer.data(), sizeof written);
  std::memcpy(&at, answer.data() + 36, sizeof at);
  std::memcpy(&named, answer.data() + 40, sizeof named);
  if (named != id || written > answer.size() || type->empty() || type->find('\0') != std::string::npos) std::abort();
  const std::size_t begin = Files::kStatmountFixedBytes + at;
  // The type and the NUL after it, all within what was written.
  if (begin + type->size() >= written) std::abort();
  const std::string_view there(reinterpret_cast<const char*>(answer.data()) + begin, type->size() + 1);
  if (there.substr(0, type->size()) != *type || there.back() != '\0') std::abort();
  return 0;
}
