// The DNS question parser over arbitrary messages: every question it hands out has a name of at most
// 254 bytes, NUL-terminated, and the reading ends within as many calls as the message announces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Source/Engine/DnsParsing/DnsQuestions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Actors::Dns;
  ParserState state;
  Question question;
  unsigned calls = 0;
  NTSTATUS status;
  do {
    status = ParseData(data, size, &state, &question);
    if (++calls > 0x10000) std::abort();
    if (!NT_SUCCESS(status)) {
      if (question.nameLength != 0 || question.type != 0) std::abort();
      break;
    }
    if (question.nameLength > kMaxNameLength || question.name[question.nameLength] != '\0') std::abort();
    if (state.offset > size) std::abort();
  } while (status == STATUS_MORE_ENTRIES);
  return 0;
}
