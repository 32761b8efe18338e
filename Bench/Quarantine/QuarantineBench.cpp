// Quarantine and release of a 256 MiB file against `cp` of the same file, in the same run. Each is
// reported in bytes per second of the file's size: quarantine reads the original once, hashes (SHA-256,
// checked against the one asked for) and encodes it and writes (and flushes) the copy, then unlinks the
// original; release reads the copy once, decodes it and
// writes (and flushes) the original, then unlinks the copy. The unlinked file's last close (which frees
// its blocks) happens on the store's worker after the call returns. The files live in a temporary root on the same file
// system as `cp`'s copy.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystems/FileSystems.h"
#include "Platform/Root/Root.h"
#include "Source/Core/Identifiers/PlainHash.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Quarantine/QuarantineVolumes.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

int DescribeAsLocalDisk(int, Platform::FileSystemDescription* description) {
  description->typeName = "apfs";
  description->mountedFrom = "/dev/bench";
  return 0;
}

// A temporary root with a running store, a known volume and the original file's bytes.
struct Setup {
  std::string root;
  std::string original;
  std::u16string wide;
  std::uint8_t hash[32] = {};  // the original's SHA-256, as a quarantine is asked for it

  Setup() {
    char pattern[] = "/tmp/qvbench-XXXXXX";
    root = mkdtemp(pattern);
    Platform::SetRootPrefix(root);
    Platform::SetFileSystemDescriber(&DescribeAsLocalDisk);
    std::filesystem::create_directories(root + "/Library/QV");
    std::filesystem::create_directories(root + "/files");
    original = root + "/files/original.bin";
    wide.assign(original.begin(), original.end());
    QuarantineInitialize();
    const std::u16string device = u"/dev/bench";
    UNICODE_STRING name{static_cast<std::uint16_t>(device.size() * 2), static_cast<std::uint16_t>(device.size() * 2),
                        const_cast<char16_t*>(device.data())};
    const std::uint8_t yes = 1, no = 0;
    SaveVolumeData({&name, &yes, &no, &no, &no});
  }
  ~Setup() {
    QuarantineFinalize();
    Platform::SetFileSystemDescriber(nullptr);
    std::filesystem::remove_all(root);
  }

  // Purges every record, so that no run replaces (and frees) an earlier run's copy.
  static void PurgeAll() {
    QUARANTINE_INFO* list = nullptr;
    if (NT_SUCCESS(GetQuarantinedFiles(nullptr, nullptr, &list)) && list != nullptr) PurgeQuarantinedFiles(list);
    FreeQuarantineInfoList(list);
  }

  void WriteOriginal() {
    PurgeAll();
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    std::ofstream out(original, std::ios::binary);
    Crypto::PlainHash digest;
    (void)digest.Initialize(QvHashAlgorithmSha256);
    for (std::size_t done = 0; done < kFileSize; done += block.size()) {
      out.write(block.data(), block.size());
      (void)digest.Update(block.data(), block.size());
    }
    (void)digest.FinalizeInto(hash);
    out.close();
    WaitForClosedFiles();
    // Every measured run starts from an original that is on the disk (and in the page cache), as cp's is.
    ::sync();
  }

  // Unlinked originals and copies are closed (their blocks freed) by the store's worker after the call
  // returned: that work is not charged to the next measured run.
  static void WaitForClosedFiles() {
    while (QuarantineClosesWaiting() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  QUARANTINE_INFO* Quarantine() {
    const UNICODE_STRING path{static_cast<std::uint16_t>(wide.size() * 2), static_cast<std::uint16_t>(wide.size() * 2),
                              wide.data()};
    SIZED_BUFFER buffer{32, hash};
    QUARANTINE_INFO* info = nullptr;
    std::uint16_t detail = 0;
    if (!NT_SUCCESS(QuarantineFile(&path, &buffer, &info, &detail, 0, nullptr))) return nullptr;
    return info;
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// cp of the original; with argument 1, then the copy flushed to the disk (what quarantine and release
// guarantee before they delete).
void BM_Cp(benchmark::State& state) {
  Setup& s = Shared();
  if (!std::filesystem::exists(s.original)) s.WriteOriginal();
  const std::string copy = s.root + "/files/copy.bin";
  std::string command = "cp '" + s.original + "' '" + copy + "'";
  if (state.range(0) == 1) command += " && sync '" + copy + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    std::filesystem::remove(copy);
    ::sync();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The floor of any copy that passes the bytes through user space: read and write 0x20000 bytes at a
// time, nothing else (no encoding, no flush).
void BM_ReadWriteLoop(benchmark::State& state) {
  Setup& s = Shared();
  std::vector<char> buffer(0x20000);
  const std::string copy = s.root + "/files/loop.bin";
  for (auto _ : state) {
    std::FILE* in = std::fopen(s.original.c_str(), "rb");
    std::FILE* out = std::fopen(copy.c_str(), "wb");
    if (in == nullptr || out == nullptr) state.SkipWithError("open failed");
    const int from = fileno(in), to = fileno(out);
    ssize_t n = 0;
    while ((n = read(from, buffer.data(), buffer.size())) > 0) {
      if (write(to, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write failed");
    }
    std::fclose(in);
    std::fclose(out);
    state.PauseTiming();
    std::filesystem::remove(copy);
    ::sync();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Quarantine(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    s.WriteOriginal();
    state.ResumeTiming();
    QUARANTINE_INFO* info = s.Quarantine();
    if (info == nullptr) state.SkipWithError("quarantine failed");
    FreeQuarantineInfoList(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Release(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    s.WriteOriginal();
    QUARANTINE_INFO* info = s.Quarantine();
    if (info == nullptr) state.SkipWithError("quarantine failed");
    Setup::WaitForClosedFiles();
    state.ResumeTiming();
    if (ReleaseQuarantinedFiles(info) != STATUS_SUCCESS || info->State != QuarantineStateReleased) {
      state.SkipWithError("release failed");
    }
    state.PauseTiming();
    FreeQuarantineInfoList(info);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_Cp)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWriteLoop)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quarantine)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Release)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
