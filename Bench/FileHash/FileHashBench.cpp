// SHA-256 of a 256 MiB file through the file-hash component against the system's sha256sum of the
// same file, in the same run. The file is written once to the temporary folder (and removed at exit),
// so both read it from the page cache.

#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Identifiers/FileHash.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFileBytes = 256u << 20;

const std::string& TestFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / ("qv-filehash-" + std::to_string(getpid()))).string();
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      for (char& c : block) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::atexit([] { std::filesystem::remove(path); });
    return p;
  }();
  return path;
}

void BM_FileHashSha256(benchmark::State& state) {
  const std::string& path = TestFile();
  Utils::FileHash* hash = nullptr;
  if (Utils::FileHash::Create(&hash) != STATUS_SUCCESS) {
    state.SkipWithError("no file hash");
    return;
  }
  const std::uint8_t selectors[3] = {1, 0, 0};
  std::uint8_t digest[32];
  std::uint16_t length = 0;
  std::uint8_t* digests[3] = {digest, nullptr, nullptr};
  std::uint16_t* lengths[3] = {&length, nullptr, nullptr};
  for (auto _ : state) {
    int fd = -1;
    if (QvOpenFileAnsi(path.c_str(), QV_FILE_ACCESS_READ, 0, &fd) != STATUS_SUCCESS ||
        hash->CalculateFileHash(fd, selectors, digests, lengths) != STATUS_SUCCESS) {
      state.SkipWithError("hashing failed");
      break;
    }
    QvCloseFile(fd);
    benchmark::DoNotOptimize(digest);
  }
  hash->Release();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FileHashSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sumBaseline(benchmark::State& state) {
  const std::string command = "sha256sum '" + TestFile() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256sumBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
