// DFA matching speed over UTF-8 and UTF-16 input for a set of 1,000 literals, against RE2::Set on the
// same literals and the same text (RE2 reads the UTF-8 form). The text holds none of the literals, so
// every run reads it to the end.

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Source/Engine/Dfa/DfaEngine.h"
#include "Tests/Support/Dfa/DfaAssembler.h"

namespace {

constexpr std::size_t kLiterals = 1000;
constexpr std::size_t kTextBytes = 1 << 20;

struct Corpus {
  std::vector<std::string> literals;
  std::string utf8;
  std::u16string utf16;
  DfaTest::Bytes units;   // UTF-16 code units
  DfaTest::Bytes points;  // code points
  std::unique_ptr<Dfa::DfaAccel> unitsAccel, pointsAccel;
  std::unique_ptr<RE2::Set> set;

  Corpus() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> letter('a', 'z'), length(6, 12);
    std::vector<DfaTest::Pattern> patterns;
    while (literals.size() < kLiterals) {
      std::string l;
      for (int n = length(rng); n > 0; --n) l += static_cast<char>(letter(rng));
      literals.push_back(l);
      patterns.push_back(DfaTest::LiteralUtf8(l));
    }
    // Text of words that are not literals: letters, spaces and an occasional accented letter.
    std::uniform_int_distribution<int> word(2, 9), accent(0, 40);
    while (utf8.size() < kTextBytes) {
      for (int n = word(rng); n > 0; --n) utf8 += static_cast<char>(letter(rng));
      utf8 += accent(rng) == 0 ? "\xC3\xA9 " : " ";
    }
    for (const std::string& l : literals) {
      if (utf8.find(l) != std::string::npos) utf8.replace(utf8.find(l), 1, "#");
    }
    for (std::size_t i = 0; i < utf8.size();) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        utf16 += static_cast<char16_t>(c);
        ++i;
      } else {
        utf16 += static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
        i += 2;
      }
    }
    DfaTest::SearchOptions options;
    units = DfaTest::SearchDfa(patterns, options);
    options.flags = 0x40;
    points = DfaTest::SearchDfa(patterns, options);
    unitsAccel = Dfa::BuildDfaAccel(Dfa::DfaImage{units.data(), units.data() + units.size()});
    pointsAccel = Dfa::BuildDfaAccel(Dfa::DfaImage{points.data(), points.data() + points.size()});
    RE2::Options re2Options;
    re2Options.set_max_mem(1 << 30);
    set = std::make_unique<RE2::Set>(re2Options, RE2::UNANCHORED);
    for (const std::string& l : literals) set->Add(l, nullptr);
    set->Compile();
  }
};

const Corpus& Data() {
  static const Corpus corpus;
  return corpus;
}

void Check(benchmark::State& state, NTSTATUS status, bool matched) {
  if (status != STATUS_SUCCESS || matched) state.SkipWithError("the text must be read to the end without a match");
}

void BM_Re2SetUtf8(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : state) {
    const bool matched = c.set->Match(c.utf8, nullptr);
    benchmark::DoNotOptimize(matched);
    if (matched) state.SkipWithError("unexpected match");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.utf8.size()));
}

// The image as the engine's consumers keep it: with its step table (state.range(0) == 1) or without.
Dfa::DfaImage Image(const Corpus& c, bool codePoints, bool tabled) {
  const DfaTest::Bytes& dfa = codePoints ? c.points : c.units;
  const Dfa::DfaAccel* accel = codePoints ? c.pointsAccel.get() : c.unitsAccel.get();
  return Dfa::DfaImage{dfa.data(), dfa.data() + dfa.size(), tabled ? accel : nullptr};
}

// One DFA run over the whole text per iteration; figures count the text's UTF-8 bytes, so the UTF-16
// runs compare characters read per second with the others.
template <bool kCodePoints, bool kUtf16>
void BM_Dfa(benchmark::State& state) {
  const Corpus& c = Data();
  const Dfa::DfaImage image = Image(c, kCodePoints, state.range(0) == 1);
  for (auto _ : state) {
    bool matched = false;
    std::uint64_t result = 0;
    const NTSTATUS status = kUtf16 ? Dfa::DfaFindMatchLargeString(static_cast<std::uint32_t>(c.utf16.size() * 2),
                                                                  c.utf16.data(), image, &matched, &result)
                                   : Dfa::DfaFindMatchUtf8(static_cast<std::uint32_t>(c.utf8.size()), c.utf8.data(),
                                                           image, &matched, &result);
    Check(state, status, matched);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.utf8.size()));
}

BENCHMARK(BM_Re2SetUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dfa<false, false>)->Name("BM_DfaUtf8_Utf16Units")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dfa<true, false>)->Name("BM_DfaUtf8_CodePoints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dfa<false, true>)->Name("BM_DfaUtf16_Utf16Units")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dfa<true, true>)->Name("BM_DfaUtf16_CodePoints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
