#include "Modules/QvControlAgent/Utilities/FileURL.h"

namespace QvControlAgent {

std::string percentEncodedPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       std::string_view("/-._~").find(c) != std::string_view::npos;
    if (plain) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

std::string fileURLString(std::string_view path, bool directory) {
  std::string url = "file://" + percentEncodedPath(path);
  if (directory && !url.ends_with('/')) url += '/';
  return url;
}

}  // namespace QvControlAgent
