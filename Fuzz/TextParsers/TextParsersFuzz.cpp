// The text forms that read or print outside bytes: GUID text parsing, integer parsing and the IPv6
// address text. A parsed GUID prints back as the same text (lower case); an IPv6 text parses back
// (with the system's own parser) to the same 16 bytes.

#include "Source/Core/Identifiers/Guid.h"
#include "Source/Core/Strings/TextForms.h"
#include "Source/Core/Strings/UnicodeString.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

void GuidText(const std::uint8_t* data, std::size_t size) {
  // Each byte widened to one unit, so that short inputs reach the 38-character form.
  std::vector<char16_t> units(data, data + size);
  UNICODE_STRING text{static_cast<std::uint16_t>(units.size() * 2 > 0xFFFE ? 0xFFFE : units.size() * 2),
                      static_cast<std::uint16_t>(units.size() * 2 > 0xFFFE ? 0xFFFE : units.size() * 2), units.data()};
  GUID guid{};
  if (RtlGUIDFromString(&text, &guid) != STATUS_SUCCESS) return;
  UNICODE_STRING printed{};
  Check(RtlStringFromGUID(&guid, &printed) == STATUS_SUCCESS);
  Check(printed.Length == 76);
  for (int i = 0; i < 38; ++i) Check(printed.Buffer[i] == Lower(units[i]));
  RtlFreeUnicodeString(&printed);
}

void IntegerText(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  static constexpr std::uint32_t kBases[] = {0, 2, 8, 10, 16, 3};
  std::uint32_t base = kBases[data[0] % 6];
  std::vector<char16_t> units(data + 1, data + size);
  UNICODE_STRING text{static_cast<std::uint16_t>(units.size() * 2 > 0xFFFE ? 0xFFFE : units.size() * 2), 0,
                      units.data()};
  text.MaximumLength = text.Length;
  std::uint32_t value = 0;
  NTSTATUS status = RtlUnicodeStringToInteger(&text, base, &value);
  Check(status == (base == 3 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS));
}

void Ipv6Text(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return;
  std::uint8_t address[16];
  std::memcpy(address, data, 16);
  _SIZED_BUFFER buffer{16, address};
  char16_t storage[46];
  UNICODE_STRING text{0, sizeof storage, storage};
  Check(QvIpv6AddressToUnicodeString(&buffer, &text) == STATUS_SUCCESS);
  Check(text.Length / 2 < 46);
  char narrow[46];
  for (std::size_t i = 0; i < text.Length / 2u; ++i) narrow[i] = static_cast<char>(storage[i]);
  narrow[text.Length / 2] = '\0';
  std::uint8_t parsed[16];
  Check(inet_pton(AF_INET6, narrow, parsed) == 1);
  Check(std::memcmp(parsed, address, 16) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GuidText(data, size);
  IntegerText(data, size);
  Ipv6Text(data, size);
  return 0;
}
