#pragma once
// Intrusive doubly linked lists. Every helper checks that the neighbours it touches point back; a
// broken link means memory corruption, and the process stops rather than spread it.

#include <cstddef>
#include <cstdio>
#include <cstdlib>

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

[[noreturn]] inline void FatalListEntryError() {
  std::fputs("FatalListEntryError: corrupted LIST_ENTRY (Include/NtCompat/ListEntry)\n", stderr);
  std::abort();
}

// The record that holds `address` as its member `field`.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// Unlinks `entry`; TRUE when its list is empty afterwards.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  if (next->Blink != entry || prev->Flink != entry) FatalListEntryError();
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}

inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Flink;
  LIST_ENTRY* next = entry->Flink;
  if (entry->Blink != head || next->Blink != entry) FatalListEntryError();
  head->Flink = next;
  next->Blink = head;
  return entry;
}

inline LIST_ENTRY* RemoveTailList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Blink;
  LIST_ENTRY* prev = entry->Blink;
  if (entry->Flink != head || prev->Flink != entry) FatalListEntryError();
  head->Blink = prev;
  prev->Flink = head;
  return entry;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* prev = head->Blink;
  if (prev->Flink != head) FatalListEntryError();
  entry->Flink = head;
  entry->Blink = prev;
  prev->Flink = entry;
  head->Blink = entry;
}

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* next = head->Flink;
  if (next->Blink != head) FatalListEntryError();
  entry->Flink = next;
  entry->Blink = head;
  next->Blink = entry;
  head->Flink = entry;
}

// Moves every entry of `source` (a list head) to the tail of `head`, leaving `source` empty.
inline void AppendTailList(LIST_ENTRY* head, LIST_ENTRY* source) {
  if (IsListEmpty(source)) return;
  LIST_ENTRY* first = source->Flink;
  LIST_ENTRY* last = source->Blink;
  LIST_ENTRY* prev = head->Blink;
  if (prev->Flink != head || first->Blink != source || last->Flink != source) FatalListEntryError();
  prev->Flink = first;
  first->Blink = prev;
  last->Flink = head;
  head->Blink = last;
  InitializeListHead(source);
}
