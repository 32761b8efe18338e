// UTF-8 <-> UTF-16 conversion throughput against a plain copy loop (each byte widened to one unit, and
// back), all measured in the same run over the same text.

#include "Source/Core/Strings/Utf.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// 64 KiB of path-like text; the mixed form has about one non-ASCII character in eight.
std::string MakeText(bool mixed) {
  const std::string ascii = "/Library/QV/Quarantine/item-0001.bin ";
  const std::string other = "/Users/j\xC3\xBCrgen/Documents/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt ";
  std::string text;
  while (text.size() < 65536) text += mixed ? other : ascii;
  return text;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string text = MakeText(state.range(0) != 0);
  std::vector<char16_t> out(text.size());
  for (auto _ : state) {
    std::size_t units = 0;
    benchmark::DoNotOptimize(QvUtf8ToUtf16(text.data(), text.size(), out.data(), out.size(), &units));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16)->ArgName("mixed")->Arg(0)->Arg(1);

void BM_Utf16ToUtf8(benchmark::State& state) {
  const std::string text = MakeText(state.range(0) != 0);
  std::vector<char16_t> wide(text.size());
  std::size_t units = 0;
  QvUtf8ToUtf16(text.data(), text.size(), wide.data(), wide.size(), &units);
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::size_t bytes = 0;
    benchmark::DoNotOptimize(QvUtf16ToUtf8(wide.data(), units, out.data(), out.size(), &bytes));
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput in UTF-8 bytes, comparable with the other direction.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf16ToUtf8)->ArgName("mixed")->Arg(0)->Arg(1);

void BM_WidenCopyBaseline(benchmark::State& state) {
  const std::string text = MakeText(false);
  std::vector<char16_t> out(text.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WidenCopyBaseline);

void BM_NarrowCopyBaseline(benchmark::State& state) {
  const std::string text = MakeText(false);
  std::vector<char16_t> wide(text.begin(), text.end());
  std::vector<char> out(text.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < wide.size(); ++i) out[i] = static_cast<char>(wide[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NarrowCopyBaseline);

}  // namespace
