#pragma once
// A running quarantine store under a temporary root, with the file system of every file described as
// a local disk mounted from kTestDevice (so the tests don't depend on where the temporary folder lies),
// and helpers to make files, hashes and counted strings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/FileSystems/FileSystems.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Quarantine/QuarantineVolumes.h"
#include "Tests/Platform/Root/TemporaryRoot.h"
#include "Tests/Support/HangBound.h"

namespace QuarantineTest {

inline constexpr char kTestDevice[] = "/dev/qvtest1";

// What the fake describer answers.
struct FakeFileSystem {
  std::string type = "apfs";
  std::string device = kTestDevice;
  int error = 0;
};
inline FakeFileSystem& Fake() {
  static FakeFileSystem fake;
  return fake;
}
inline int DescribeFake(int descriptor, Platform::FileSystemDescription* description) {
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return errno;
  if (Fake().error != 0) return Fake().error;
  description->typeName = Fake().type;
  description->mountedFrom = Fake().device;
  return 0;
}

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
inline UNICODE_STRING View(const std::u16string& text) {
  return {static_cast<std::uint16_t>(text.size() * 2), static_cast<std::uint16_t>(text.size() * 2),
          const_cast<char16_t*>(text.data())};
}
inline std::string Narrow(const UNICODE_STRING& text) {
  std::string out;
  for (std::uint32_t i = 0; i < text.Length / 2u; ++i) out.push_back(static_cast<char>(text.Buffer[i]));
  return out;
}

using Hash = std::array<std::uint8_t, 32>;
inline Hash HashOf(std::uint8_t seed) {
  Hash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(seed + i);
  return hash;
}
// The SHA-256 of `bytes`: what a quarantine of a file holding them must be asked for.
inline Hash Sha256Of(const std::string& bytes) {
  Hash hash{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), hash.data(), &length, EVP_sha256(), nullptr), 1);
  return hash;
}
inline SIZED_BUFFER Buffer(Hash& hash) { return {static_cast<std::uint32_t>(hash.size()), hash.data()}; }

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Records of a list, in order, for assertions.
inline std::vector<QUARANTINE_INFO*> Records(QUARANTINE_INFO* list) {
  std::vector<QUARANTINE_INFO*> out;
  for (QUARANTINE_INFO* r = list; r != nullptr; r = NextQuarantineInfo(list, r)) out.push_back(r);
  return out;
}

// Owns a record list.
struct List {
  QUARANTINE_INFO* head = nullptr;
  ~List() { FreeQuarantineInfoList(head); }
  std::vector<QUARANTINE_INFO*> records() const { return Records(head); }
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake() = FakeFileSystem{};
    Platform::SetFileSystemDescriber(&DescribeFake);
    ASSERT_EQ(QuarantineInitialize(), STATUS_SUCCESS);
    files_ = root_.path() + "/files";
    std::filesystem::create_directories(files_);
    folder_ = root_.path() + "/Library/QV/Quarantine/";
    // The install directory exists; the store creates only its own folder in it.
    std::filesystem::create_directories(root_.path() + "/Library/QV");
  }
  void TearDown() override {
    QuarantineFinalize();
    Platform::SetFileSystemDescriber(nullptr);
  }

  // Reports the test device as a fixed, writable, local volume.
  static void MountTestVolume(const std::string& device = kTestDevice) {
    const std::u16string name = Wide(device);
    const UNICODE_STRING text = View(name);
    const std::uint8_t writable = 1, no = 0;
    ASSERT_EQ(SaveVolumeData({&text, &writable, &no, &no, &no}), STATUS_SUCCESS);
  }

  // Waits until the deletion worker has run and has nothing left to do (no deletion queued, no descriptor
  // to close); false at the hang bound. A race (Tests/Support/InotifyRace.h) is armed only then: a worker
  // still starting, or deleting or closing a file, holds meanwhile what the racer may need on waking (the
  // process's memory map, an allocator's lock), and the racer sleeps while the code under test runs on.
  [[nodiscard]] static bool WorkerIdle() {
    {
      const QuarantineStoreUse use;
      QuarantineCloseLater(use.get(), open("/dev/null", O_RDONLY | O_CLOEXEC));  // closed once it ran
    }
    return TestSupport::Eventually(
        [] { return QuarantineClosesWaiting() == 0 && QuarantinePendingDeletionCount() == 0; });
  }

  // Writes `bytes` to files/<name> and gives its path.
  std::string MakeFile(const std::string& name, const std::string& bytes) const {
    const std::string path = files_ + "/" + name;
    WriteAll(path, bytes);
    return path;
  }

  // Quarantines `path` with `hash` from any thread: the status, with the new record (freed here when
  // `info` is null) and the detail.
  static NTSTATUS QuarantineAt(const std::string& path, Hash hash, QUARANTINE_INFO** info = nullptr,
                               std::uint16_t* detail = nullptr, std::uint32_t attributeLength = 0,
                               const std::uint8_t* attributes = nullptr) {
    const std::u16string wide = Wide(path);
    const UNICODE_STRING text = View(wide);
    SIZED_BUFFER buffer = Buffer(hash);
    QUARANTINE_INFO* made = nullptr;
    std::uint16_t ignored = 0;
    const NTSTATUS status =
        QuarantineFile(&text, &buffer, &made, detail != nullptr ? detail : &ignored, attributeLength, attributes);
    if (info != nullptr) {
      *info = made;
    } else {
      FreeQuarantineInfoList(made);
    }
    return status;
  }

  // Quarantines `path` with `hash`; the new record, or null with the status and detail kept.
  QUARANTINE_INFO* Quarantine(const std::string& path, Hash hash, std::uint32_t attributeLength = 0,
                              const std::uint8_t* attributes = nullptr) {
    QUARANTINE_INFO* info = nullptr;
    detail_ = 0;
    status_ = QuarantineAt(path, hash, &info, &detail_, attributeLength, attributes);
    return info;
  }

  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder_)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TemporaryRoot root_;
  std::string files_;
  std::string folder_;
  NTSTATUS status_ = 0;
  std::uint16_t detail_ = 0;
};

}  // namespace QuarantineTest
