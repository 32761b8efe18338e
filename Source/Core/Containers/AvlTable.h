#pragma once
// Generic AVL table with the NT run-time interface. Each element is one allocation from the table's
// allocate routine: the balanced links immediately followed by a copy of the caller's element. The
// table is not locked; its users lock it.

#include "Source/Core/Containers/GenericCompare.h"

#include <cstdint>

struct _RTL_BALANCED_LINKS {
  _RTL_BALANCED_LINKS* Parent;
  _RTL_BALANCED_LINKS* LeftChild;
  _RTL_BALANCED_LINKS* RightChild;
  std::int8_t Balance;  // -1 left subtree higher, 0 even, +1 right subtree higher
  std::uint8_t Reserved[3];
};
using RTL_BALANCED_LINKS = _RTL_BALANCED_LINKS;
using PRTL_BALANCED_LINKS = _RTL_BALANCED_LINKS*;

struct _RTL_AVL_TABLE;

using PRTL_AVL_COMPARE_ROUTINE = RTL_GENERIC_COMPARE_RESULTS (*)(_RTL_AVL_TABLE* table, void* first, void* second);
using PRTL_AVL_ALLOCATE_ROUTINE = void* (*)(_RTL_AVL_TABLE* table, std::uint32_t byteSize);
using PRTL_AVL_FREE_ROUTINE = void (*)(_RTL_AVL_TABLE* table, void* buffer);

// Result of a full lookup: where the element is, or where it would be inserted.
enum TABLE_SEARCH_RESULT : std::uint32_t {
  TableEmptyTree = 0,
  TableFoundNode = 1,
  TableInsertAsLeft = 2,
  TableInsertAsRight = 3,
};

struct _RTL_AVL_TABLE {
  // The real root is BalancedRoot.RightChild; the root's parent is BalancedRoot itself.
  _RTL_BALANCED_LINKS BalancedRoot;
  void* OrderedPointer;
  std::uint32_t WhichOrderedElement;
  std::uint32_t NumberGenericTableElements;
  std::uint32_t DepthOfTree;        // deepest level an insertion reached since the table was last empty
  _RTL_BALANCED_LINKS* RestartKey;  // cursor of RtlEnumerateGenericTableAvl
  std::uint32_t DeleteCount;
  PRTL_AVL_COMPARE_ROUTINE CompareRoutine;
  PRTL_AVL_ALLOCATE_ROUTINE AllocateRoutine;
  PRTL_AVL_FREE_ROUTINE FreeRoutine;
  void* TableContext;
};
using RTL_AVL_TABLE = _RTL_AVL_TABLE;
using PRTL_AVL_TABLE = _RTL_AVL_TABLE*;

void RtlInitializeGenericTableAvl(_RTL_AVL_TABLE* table, PRTL_AVL_COMPARE_ROUTINE compare,
                                  PRTL_AVL_ALLOCATE_ROUTINE allocate, PRTL_AVL_FREE_ROUTINE free, void* context);

// Inserts a copy of `bufferSize` bytes unless an equal element exists. Returns the table's element
// (new or existing); `newElement` says which. A failed allocation inserts nothing, gives null and
// reports not new.
void* RtlInsertElementGenericTableAvl(_RTL_AVL_TABLE* table, const void* buffer, std::uint32_t bufferSize,
                                      bool* newElement);

// The same, with the node or parent and the search result of a previous full lookup of an equal
// element (the table must not have changed in between).
void* RtlInsertElementGenericTableFullAvl(_RTL_AVL_TABLE* table, const void* buffer, std::uint32_t bufferSize,
                                          bool* newElement, void* nodeOrParent, TABLE_SEARCH_RESULT searchResult);

// Deletes and frees the element equal to `buffer`; FALSE when there is none.
bool RtlDeleteElementGenericTableAvl(_RTL_AVL_TABLE* table, const void* buffer);

// Deletes and frees the node found by a full lookup.
void RtlDeleteElementGenericTableAvlEx(_RTL_AVL_TABLE* table, void* nodeOrParent);

void* RtlLookupElementGenericTableAvl(_RTL_AVL_TABLE* table, const void* buffer);

// The element equal to `buffer` or null; `nodeOrParent` gets the found node, or the parent that an
// insertion would use, and `searchResult` says which.
void* RtlLookupElementGenericTableFullAvl(_RTL_AVL_TABLE* table, const void* buffer, void** nodeOrParent,
                                          TABLE_SEARCH_RESULT* searchResult);

// In order, with the cursor kept in the table: `restart` gives the smallest element, each later call
// the next; null after the last.
void* RtlEnumerateGenericTableAvl(_RTL_AVL_TABLE* table, bool restart);

// In order, with a caller-held cursor: start with *restartKey = null.
void* RtlEnumerateGenericTableWithoutSplayingAvl(_RTL_AVL_TABLE* table, void** restartKey);

bool RtlIsGenericTableEmptyAvl(const _RTL_AVL_TABLE* table);
std::uint32_t RtlNumberGenericTableElementsAvl(const _RTL_AVL_TABLE* table);
