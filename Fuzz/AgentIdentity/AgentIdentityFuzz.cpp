// The bytes behind the agent's identifiers: the boot-session UUID text (a kernel value of any length,
// with or without a terminator) and the agent identity file. A parsed UUID must print back as the text
// it came from; the identity file gives its first 16 bytes or nothing.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Source/Morvekd/AgentInfo/AgentIdentityText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-length copy, so a read past the input is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (const auto uuid = AgentIdentityText::UuidFromCanonicalText(bytes)) {
    static const char kDigits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
        if (bytes[at++] != '-') std::abort();
      }
      if (std::tolower(bytes[at++]) != kDigits[(*uuid)[i] >> 4]) std::abort();
      if (std::tolower(bytes[at++]) != kDigits[(*uuid)[i] & 0xF]) std::abort();
    }
    if (at < bytes.size() && bytes[at] != 0) std::abort();
  }
  const auto agent = AgentIdentityText::AgentIDFromRegistryBytes(bytes);
  if (agent.has_value() != (size >= 16)) std::abort();
  if (agent && std::memcmp(agent->data(), data, 16) != 0) std::abort();
  return 0;
}
