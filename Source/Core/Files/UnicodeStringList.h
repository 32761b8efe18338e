#pragma once
// Lists of counted strings on a LIST_ENTRY head; each element is one allocation holding its links, a
// string header and a copy of the string's bytes.

#include "NtCompat/ListEntry.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

namespace Utils {

NTSTATUS UnicodeStringListAdd(LIST_ENTRY* head, const UNICODE_STRING* string);
bool UnicodeStringListContains(const LIST_ENTRY* head, const UNICODE_STRING* string, bool caseInsensitive);
void UnicodeStringListFree(LIST_ENTRY* head);

}  // namespace Utils
