#include "Source/Engine/DnsParsing/DnsQuestions.h"

#include <cstring>

namespace Actors::Dns {
namespace {

constexpr std::uint8_t kMaxLabelLength = 63;
constexpr std::uint8_t kPointerMark = 0xC0;

std::uint16_t ReadU16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

NTSTATUS Fail(Question* question, NTSTATUS status) {
  *question = Question{};
  return status;
}

}  // namespace

NTSTATUS GetName(const std::uint8_t* message, std::size_t size, std::size_t* offset, Question* question) {
  *question = Question{};
  if (message == nullptr || *offset < kHeaderSize || *offset >= size) return STATUS_INVALID_PARAMETER;

  std::size_t position = *offset;
  std::size_t resume = 0;  // where the question goes on after the first pointer
  int pointers = 0;
  for (;;) {
    if (position >= size) return Fail(question, STATUS_INVALID_PARAMETER);
    const std::uint8_t length = message[position];
    if (length == 0) {
      if (pointers == 0) {
        // The type and class follow the name's last byte.
        if (size - position - 1 < 4) return Fail(question, STATUS_INVALID_PARAMETER_2);
        question->type = ReadU16(message + position + 1);
        question->questionClass = ReadU16(message + position + 3);
        *offset = position + 5;
      } else {
        *offset = resume;
      }
      return STATUS_SUCCESS;
    }
    if (length <= kMaxLabelLength) {
      const std::size_t separator = question->nameLength != 0 ? 1 : 0;
      if (question->nameLength + separator + length + 1 > kNameBufferSize) {
        return Fail(question, STATUS_INVALID_PARAMETER);
      }
      // The label, and at least the byte that follows it, must lie inside the message.
      if (size - position - 1 < std::size_t{length} + 1) return Fail(question, STATUS_INVALID_PARAMETER_2);
      if (separator != 0) question->name[question->nameLength++] = '.';
      std::memcpy(question->name + question->nameLength, message + position + 1, length);
      question->nameLength += length;
      question->name[question->nameLength] = '\0';
      position += std::size_t{length} + 1;
      continue;
    }
    if ((length & kPointerMark) != kPointerMark || pointers == kMaxPointers) {
      return Fail(question, STATUS_INVALID_PARAMETER);
    }
    if (pointers == 0) {
      // The first pointer ends the question's own bytes: the type and class follow it.
      if (size - position < 6) return Fail(question, STATUS_INVALID_PARAMETER_2);
      question->type = ReadU16(message + position + 2);
      question->questionClass = ReadU16(message + position + 4);
      resume = position + 6;
    } else if (size - position < 2) {
      return Fail(question, STATUS_INVALID_PARAMETER_2);
    }
    ++pointers;
    position = static_cast<std::size_t>((length & 0x3F) << 8 | message[position + 1]);
  }
}

NTSTATUS ParseData(const std::uint8_t* message, std::size_t size, ParserState* state, Question* question) {
  *question = Question{};
  if (message == nullptr || size <= kHeaderSize) return STATUS_INVALID_PARAMETER_2;
  const bool response = (message[2] & 0x80) != 0;
  const std::uint16_t questions = ReadU16(message + 4);
  const std::uint16_t answers = ReadU16(message + 6);
  const std::uint16_t authorities = ReadU16(message + 8);
  if (response || answers != 0 || authorities != 0 || questions == 0) return STATUS_INVALID_PARAMETER;

  if (state->offset == 0) {
    if (message[kHeaderSize] > kMaxLabelLength) return STATUS_INVALID_PARAMETER;
    state->offset = kHeaderSize;
  }
  // Every question announced has been read: a caller that asks again gets no further question.
  if (state->questionsRead >= questions) return STATUS_INVALID_PARAMETER;

  std::size_t offset = state->offset;
  const NTSTATUS status = GetName(message, size, &offset, question);
  if (!NT_SUCCESS(status)) return status;
  state->offset = offset;
  ++state->questionsRead;
  if (state->questionsRead == questions) return STATUS_SUCCESS;
  if (offset < size) return STATUS_MORE_ENTRIES;
  return Fail(question, STATUS_INVALID_PARAMETER);
}

}  // namespace Actors::Dns
