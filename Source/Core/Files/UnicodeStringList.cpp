#include "Source/Core/Files/UnicodeStringList.h"

#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/UnicodeString.h"

#include <cstring>
#include <new>

namespace Utils {
namespace {

constexpr std::uint32_t kListTag = PoolTag("QV04");

struct StringListElement {
  LIST_ENTRY Links;
  UNICODE_STRING String;
};

}  // namespace

NTSTATUS UnicodeStringListAdd(LIST_ENTRY* head, const UNICODE_STRING* string) {
  if (head == nullptr || string == nullptr || (string->Length != 0 && string->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  std::uint16_t capacity = string->MaximumLength > string->Length ? string->MaximumLength : string->Length;
  void* block = AllocatePool(PagedPool, sizeof(StringListElement) + capacity, kListTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* element = new (block) StringListElement;
  element->String.Buffer = reinterpret_cast<char16_t*>(element + 1);
  element->String.Length = string->Length;
  element->String.MaximumLength = capacity;
  if (string->Length != 0) std::memcpy(element->String.Buffer, string->Buffer, string->Length);
  InsertTailList(head, &element->Links);
  return STATUS_SUCCESS;
}

bool UnicodeStringListContains(const LIST_ENTRY* head, const UNICODE_STRING* string, bool caseInsensitive) {
  if (head == nullptr || string == nullptr) return false;
  for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    const auto* element = CONTAINING_RECORD(const_cast<LIST_ENTRY*>(e), StringListElement, Links);
    if (RtlCompareUnicodeString(&element->String, string, caseInsensitive) == 0) return true;
  }
  return false;
}

void UnicodeStringListFree(LIST_ENTRY* head) {
  if (head == nullptr) return;
  while (!IsListEmpty(head)) {
    LIST_ENTRY* e = RemoveHeadList(head);
    FreePool(CONTAINING_RECORD(e, StringListElement, Links), kListTag);
  }
}

}  // namespace Utils
