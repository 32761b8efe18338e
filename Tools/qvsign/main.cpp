// qvsign: writes the detached signature record "<file>.qvsig" of each file.
//   qvsign --key KEY.pem --chain CHAIN.pem [--runtime] [--flags N] FILE...

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/CodeSigning/CodeSigning.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: qvsign --key KEY.pem --chain CHAIN.pem [--runtime] [--flags N] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  std::string chain;
  std::uint32_t flags = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--key" || arg == "--chain" || arg == "--flags") && i + 1 >= argc) return Usage();
    if (arg == "--key") {
      key = argv[++i];
    } else if (arg == "--chain") {
      chain = argv[++i];
    } else if (arg == "--runtime") {
      flags |= Platform::CodeSigning::kSecCodeSignatureRuntime;
    } else if (arg == "--flags") {
      char* end = nullptr;
      const unsigned long value = std::strtoul(argv[++i], &end, 0);
      if (end == argv[i] || *end != '\0' || value > 0xFFFFFFFFul) return Usage();
      flags |= static_cast<std::uint32_t>(value);
    } else if (arg.starts_with("--")) {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (key.empty() || chain.empty() || files.empty()) return Usage();
  for (const std::string& file : files) {
    auto signedFile = Platform::CodeSigning::SignFile(file, key, chain, flags);
    if (!signedFile) {
      std::fprintf(stderr, "qvsign: %s\n", signedFile.error().c_str());
      return 1;
    }
  }
  return 0;
}
