// qvsign: writes the detached signature record "<file>.qvsig" of each file, or checks files against the
// maker's signing requirement under the root prefix's trust anchor.
//   qvsign --key KEY.pem --chain CHAIN.pem [--runtime] [--flags N] FILE...
//   qvsign --verify FILE...

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/CodeSigning/CodeSigning.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qvsign --key KEY.pem --chain CHAIN.pem [--runtime] [--flags N] FILE...\n"
               "       qvsign --verify FILE...\n");
  return 2;
}

// Prints each file's state against the maker's requirement; 1 when any is not validly signed.
int Verify(const std::vector<std::string>& files) {
  using namespace Platform::CodeSigning;
  const auto requirement =
      Requirement::FromString("anchor apple generic and certificate leaf[subject.OU] = \"Q7V2M9K4R8\"");
  int result = 0;
  for (const std::string& file : files) {
    auto code = StaticCode::AtPath(file);
    const OSStatus status = code ? code->CheckValidity(*requirement) : code.error();
    if (status != errSecSuccess) {
      std::printf("%s: not validly signed by the maker (status %d)\n", file.c_str(), status);
      result = 1;
      continue;
    }
    const std::uint32_t flags = code->Flags().value_or(0);
    std::printf("%s: signed by OU Q7V2M9K4R8, flags 0x%x%s\n", file.c_str(), flags,
                (flags & kSecCodeSignatureRuntime) != 0 ? " (hardened runtime)" : "");
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  std::string chain;
  std::uint32_t flags = 0;
  std::vector<std::string> files;
  bool verify = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--key" || arg == "--chain" || arg == "--flags") && i + 1 >= argc) return Usage();
    if (arg == "--key") {
      key = argv[++i];
    } else if (arg == "--chain") {
      chain = argv[++i];
    } else if (arg == "--verify") {
      verify = true;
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
  if (verify) return files.empty() || !key.empty() || !chain.empty() ? Usage() : Verify(files);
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
