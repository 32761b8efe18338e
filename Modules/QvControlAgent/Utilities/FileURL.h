#pragma once
// File URLs in their printed form: "file://", the path with every byte a URI path may not hold
// percent-encoded, and a trailing "/" for a directory.

#include <string>
#include <string_view>

namespace QvControlAgent {

// Keeps letters, digits and "/-._~" as they are and percent-encodes every other byte.
std::string percentEncodedPath(std::string_view path);

std::string fileURLString(std::string_view path, bool directory);

}  // namespace QvControlAgent
