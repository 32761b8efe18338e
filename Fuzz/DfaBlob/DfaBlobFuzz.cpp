// Loads arbitrary bytes as a DFA channel blob of the type the first byte names (4, 5, 10, 12; any other
// value runs the bytes as a bare DFA header), then runs every DFA the loader accepted over each input
// source, through its entries and through its step table. Neither loading nor running may read outside
// the blob or fail to end.

#include <cstdint>
#include <cstring>
#include <memory>

#include "Source/Engine/Dfa/DfaBlob.h"
#include "Source/Engine/Dfa/DfaEngine.h"

namespace {

void RunEverySource(const Dfa::DfaImage& dfa) {
  static const char16_t kText[] = u"a=b\U0001F600\xD800z";
  static const std::uint8_t kUtf8[] = "a=\xC3\xA9\xF0\x9F\x98\x80\x80z";
  bool matched = false;
  std::uint64_t result = 0;
  _DFA_CAPTURE captures[9];
  (void)Dfa::DfaFindMatchLargeString(sizeof kText - 2, kText, dfa, &matched, &result, captures, 9);
  (void)Dfa::DfaFindMatchUtf8(sizeof kUtf8 - 1, kUtf8, dfa, &matched, &result, captures, 9);
  _SIZED_BUFFER parts[3] = {{4, (std::uint8_t*)kText}, {0, nullptr}, {sizeof kUtf8 - 1, (std::uint8_t*)kUtf8}};
  const _SIZED_BUFFER* list[3] = {&parts[0], &parts[1], &parts[2]};
  (void)Dfa::DfaFindMatchMultipleLargeStrings(list, 3, dfa, &matched, &result, captures, 9);
  (void)Dfa::DfaFindMatchMultipleUtf8(list, 3, dfa, &matched, &result, captures, 9);
  (void)Dfa::DfaFindMatchLargeStringsBinary(list, 3, dfa, &matched, &result, captures, 9);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  // Exact size on the heap: ASan sees any overread.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  std::uint8_t* blob = copy.get();
  const std::uint8_t* end = blob + size;

  switch (mode) {
    case 4:
      (void)Dfa::FixupAndValidateDynPattBlob(size, blob);
      break;
    case 5: {
      const std::uint16_t versions[] = {5, 4, 3};
      Dfa::StringDfaEntry chosen;
      if (Dfa::FixupAndValidateStringDfaBlob(size, blob, 3, versions, 5, &chosen)) {
        RunEverySource(chosen.dfa);
        // And through its step table, as the enhancer runs it.
        const auto accel = Dfa::BuildDfaAccel(chosen.dfa);
        chosen.dfa.accel = accel.get();
        RunEverySource(chosen.dfa);
      }
      break;
    }
    case 10: {
      Dfa::MultimatchTable table;
      if (!NT_SUCCESS(Dfa::FixupAndValidateMultimatchDfaBlob(size, blob, &table))) break;
      for (std::uint32_t i = 0; i < table.count; ++i) {
        RunEverySource(table.DfaAt(i));
        for (std::uint32_t r = 0; r < table.ResultCount(i); ++r)
          (void)Dfa::FetchValuesFromBlobTable(table.ResultTable(i), r);
      }
      break;
    }
    case 12:
      (void)Dfa::FixupAndValidateStringSubstitutionDfaBlob(size, blob);
      break;
    default:
      // A bare header, validated or not: a run must stay inside the bytes either way.
      (void)Dfa::DfaValidateConfig(Dfa::DfaImage{blob, end}, 0, 9);
      if (size != 0) {
        RunEverySource(Dfa::DfaImage{blob, end});
        const auto accel = Dfa::BuildDfaAccel(Dfa::DfaImage{blob, end});
        RunEverySource(Dfa::DfaImage{blob, end, accel.get()});
      }
      break;
  }
  return 0;
}
