#include "CoreUtils/QVMPlist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

QVMPlistNode QVMPlistParse(std::span<const unsigned char> bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  plist_t parsed = nullptr;
  static constexpr char kBinaryMagic[] = "bplist00";
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kBinaryMagic, 8) == 0) {
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  } else {
    // An XML document cannot hold a NUL character.
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return nullptr;
    plist_from_xml(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  }
  QVMPlistNode node(parsed);
  if (!node) return nullptr;
  // The parser accepts texts and keys with embedded NULs (raw, escaped, or from a binary list), which
  // the library's own text accessors abort on. Such a text shows up as a NUL byte in the XML form
  // (data is base64 there), so a list whose XML form holds one is refused as malformed.
  auto xml = QVMPlistToXML(node.get());
  if (!xml || xml->find('\0') != std::string::npos) return nullptr;
  return node;
}

std::optional<std::string> QVMPlistToXML(plist_t node) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (xml == nullptr) return std::nullopt;
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

std::optional<std::string> QVMPlistString(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return std::nullopt;
  return std::string(value, length);
}
