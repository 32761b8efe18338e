#pragma once
// A temporary root that trusts the test anchor, and signed copies of programs in it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/CodeSigning/CodeSigning.h"
#include "Tests/Platform/Root/TemporaryRoot.h"

namespace SigningTest {

enum class Identity { kMaker, kOther, kStranger, kUnsigned };

inline std::string FixturePath(const std::string& name) {
  return std::string(QV_SOURCE_DIR) + "/Tests/Fixtures/CodeSigning/" + name;
}

inline const char* NameOf(Identity identity) {
  switch (identity) {
    case Identity::kMaker:
      return "maker";
    case Identity::kOther:
      return "other";
    case Identity::kStranger:
      return "stranger";
    case Identity::kUnsigned:
      return "unsigned";
  }
  return "?";
}

class SigningRoot {
 public:
  SigningRoot() {
    const std::string anchor = root_ / "Library/QV/CodeSigning/TrustAnchor.pem";
    std::filesystem::create_directories(std::filesystem::path(anchor).parent_path());
    std::filesystem::copy_file(FixturePath("anchor.pem"), anchor);
  }
  const std::string& path() const { return root_.path(); }

  // Copies `source` to `name` in the root (executable) and signs it as `identity`, with the runtime
  // flag when asked. The copy's path.
  std::string SignedCopy(const std::string& source, const std::string& name, Identity identity, bool runtime) const {
    const std::string target = root_ / name;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    Sign(target, identity, runtime);
    return target;
  }
  static void Sign(const std::string& file, Identity identity, bool runtime) {
    if (identity == Identity::kUnsigned) return;
    const std::string name = NameOf(identity);
    auto signedFile =
        Platform::CodeSigning::SignFile(file, FixturePath(name + ".key"), FixturePath(name + "-chain.pem"),
                                        runtime ? Platform::CodeSigning::kSecCodeSignatureRuntime : 0u);
    ASSERT_TRUE(signedFile.has_value()) << signedFile.error();
  }
  // Changes the last byte of `file` in place (its record stays). In a program that byte belongs to the
  // section headers, which loading does not use, so the changed program still runs.
  static void Tamper(const std::string& file) {
    const auto offset = std::filesystem::file_size(file) - 1;
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(offset));
    char byte = 0;
    stream.get(byte);
    stream.seekp(static_cast<std::streamoff>(offset));
    stream.put(static_cast<char>(byte ^ 0x01));
  }

 private:
  TemporaryRoot root_;
};

}  // namespace SigningTest
