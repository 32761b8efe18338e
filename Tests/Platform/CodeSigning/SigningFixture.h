#pragma once
// A temporary root that trusts the test anchor, and signed copies of programs in it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The state of the write lease on `path` as the kernel shows it in /proc/locks: "ACTIVE" while nobody
// has asked for it back, "BREAKING" once an open has (the holder was told to give it back), empty when
// there is no lease on it.
inline std::string LeaseState(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return "";
  char identity[64];
  std::snprintf(identity, sizeof identity, "%02x:%02x:%lu", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long>(file.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
      if (word != "->") fields.push_back(word);
    }
    // "<n>: LEASE <state> <type> <pid> <major:minor:inode> <start> <end>"
    if (fields.size() >= 6 && fields[1] == "LEASE" && fields[5] == identity) return fields[2];
  }
  return "";
}

class SigningRoot {
 public:
  SigningRoot() {
    const std::string anchor = root_ / "Library/QV/CodeSigning/TrustAnchor.pem";
    std::filesystem::create_directories(std::filesystem::path(anchor).parent_path());
    std::filesystem::copy_file(FixturePath("anchor.pem"), anchor);
  }
  const std::string& path() const { return root_.path(); }

  // A folder `name` in the root where every user may add names (sticky, as /tmp is), the root opened
  // to every user so that their processes (a lease holder) reach what they own in it. Its path.
  std::string SharedFolder(const std::string& name) const {
    const std::string folder = root_ / name;
    EXPECT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(folder.c_str(), 0777), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
    return folder;
  }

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
