#include "Source/Core/Containers/AvlTable.h"

#include <cstring>

namespace {

using Links = _RTL_BALANCED_LINKS;

constexpr std::uint32_t kLinksSize = sizeof(Links);
static_assert(kLinksSize % 16 == 0, "the element after the links must stay 16-byte aligned");

void* UserData(Links* node) { return reinterpret_cast<char*>(node) + kLinksSize; }

Links* Root(_RTL_AVL_TABLE* table) { return table->BalancedRoot.RightChild; }

bool IsLeftChild(const Links* node) { return node->Parent->LeftChild == node; }

// Puts `replacement` (may be null) where `node` hangs from its parent.
void ReplaceChild(Links* node, Links* replacement) {
  Links* parent = node->Parent;
  if (parent->LeftChild == node) {
    parent->LeftChild = replacement;
  } else {
    parent->RightChild = replacement;
  }
  if (replacement != nullptr) replacement->Parent = parent;
}

// Rotations keep parent links; balances are set by the callers.
Links* RotateLeft(Links* node) {
  Links* pivot = node->RightChild;
  ReplaceChild(node, pivot);
  node->RightChild = pivot->LeftChild;
  if (node->RightChild != nullptr) node->RightChild->Parent = node;
  pivot->LeftChild = node;
  node->Parent = pivot;
  return pivot;
}

Links* RotateRight(Links* node) {
  Links* pivot = node->LeftChild;
  ReplaceChild(node, pivot);
  node->LeftChild = pivot->RightChild;
  if (node->LeftChild != nullptr) node->LeftChild->Parent = node;
  pivot->RightChild = node;
  node->Parent = pivot;
  return pivot;
}

// `node` is two higher on the `side` (-1 left, +1 right) than on the other. Rotates and returns the new
// subtree root; `heightDropped` tells whether the subtree ended lower than before the rotation.
Links* Rebalance(Links* node, int side, bool* heightDropped) {
  Links* child = side < 0 ? node->LeftChild : node->RightChild;
  if (child->Balance == -side) {
    // Double rotation: the grandchild on the inner side becomes the subtree root.
    Links* grand = side < 0 ? child->RightChild : child->LeftChild;
    if (side < 0) {
      RotateLeft(child);
      RotateRight(node);
    } else {
      RotateRight(child);
      RotateLeft(node);
    }
    node->Balance = static_cast<std::int8_t>(grand->Balance == side ? -side : 0);
    child->Balance = static_cast<std::int8_t>(grand->Balance == -side ? side : 0);
    grand->Balance = 0;
    *heightDropped = true;
    return grand;
  }
  if (side < 0) {
    RotateRight(node);
  } else {
    RotateLeft(node);
  }
  if (child->Balance == 0) {  // only after a deletion
    node->Balance = static_cast<std::int8_t>(side);
    child->Balance = static_cast<std::int8_t>(-side);
    *heightDropped = false;
  } else {
    node->Balance = 0;
    child->Balance = 0;
    *heightDropped = true;
  }
  return child;
}

// After `node` grew one level taller, walks up adjusting balances and rotates once where needed.
void RetraceInsert(_RTL_AVL_TABLE* table, Links* node) {
  Links* sentinel = &table->BalancedRoot;
  for (Links* parent = node->Parent; parent != sentinel; node = parent, parent = node->Parent) {
    const int side = IsLeftChild(node) ? -1 : 1;
    if (parent->Balance == -side) {
      parent->Balance = 0;
      return;
    }
    if (parent->Balance == 0) {
      parent->Balance = static_cast<std::int8_t>(side);
      continue;
    }
    bool dropped = false;
    Rebalance(parent, side, &dropped);
    return;
  }
}

// After the subtree on `side` of `parent` became one level lower, walks up until a height stays.
void RetraceDelete(_RTL_AVL_TABLE* table, Links* parent, int side) {
  Links* sentinel = &table->BalancedRoot;
  while (parent != sentinel) {
    Links* subtree = parent;
    if (parent->Balance == side) {
      parent->Balance = 0;  // the higher side shrank: this subtree is lower too
    } else if (parent->Balance == 0) {
      parent->Balance = static_cast<std::int8_t>(-side);
      return;
    } else {
      bool dropped = false;
      subtree = Rebalance(parent, -side, &dropped);
      if (!dropped) return;
    }
    Links* up = subtree->Parent;
    if (up == sentinel) return;
    side = up->LeftChild == subtree ? -1 : 1;
    parent = up;
  }
}

TABLE_SEARCH_RESULT Find(_RTL_AVL_TABLE* table, const void* buffer, Links** nodeOrParent) {
  Links* node = Root(table);
  if (node == nullptr) {
    *nodeOrParent = nullptr;
    return TableEmptyTree;
  }
  for (;;) {
    switch (table->CompareRoutine(table, const_cast<void*>(buffer), UserData(node))) {
      case GenericLessThan:
        if (node->LeftChild == nullptr) {
          *nodeOrParent = node;
          return TableInsertAsLeft;
        }
        node = node->LeftChild;
        break;
      case GenericGreaterThan:
        if (node->RightChild == nullptr) {
          *nodeOrParent = node;
          return TableInsertAsRight;
        }
        node = node->RightChild;
        break;
      default:
        *nodeOrParent = node;
        return TableFoundNode;
    }
  }
}

Links* Leftmost(Links* node) {
  while (node->LeftChild != nullptr) node = node->LeftChild;
  return node;
}

Links* Successor(_RTL_AVL_TABLE* table, Links* node) {
  if (node->RightChild != nullptr) return Leftmost(node->RightChild);
  Links* sentinel = &table->BalancedRoot;
  while (node->Parent != sentinel && !IsLeftChild(node)) node = node->Parent;
  return node->Parent == sentinel ? nullptr : node->Parent;
}

Links* Predecessor(_RTL_AVL_TABLE* table, Links* node) {
  if (node->LeftChild != nullptr) {
    node = node->LeftChild;
    while (node->RightChild != nullptr) node = node->RightChild;
    return node;
  }
  Links* sentinel = &table->BalancedRoot;
  while (node->Parent != sentinel && IsLeftChild(node)) node = node->Parent;
  return node->Parent == sentinel ? nullptr : node->Parent;
}

void Unlink(_RTL_AVL_TABLE* table, Links* node) {
  // A cursor on the deleted node moves back to its predecessor, so that the enumeration goes on with
  // the element after it (null: the next call starts from the smallest, which is that element).
  if (table->RestartKey == node) table->RestartKey = Predecessor(table, node);
  if (node->LeftChild != nullptr && node->RightChild != nullptr) {
    // Two children: the in-order successor takes the node's place (the links move, not the data, so
    // pointers to the other elements stay valid).
    Links* successor = Leftmost(node->RightChild);
    Links* retraceFrom = nullptr;
    int side = 0;
    if (successor->Parent == node) {
      retraceFrom = successor;
      side = 1;
    } else {
      retraceFrom = successor->Parent;
      side = -1;
      ReplaceChild(successor, successor->RightChild);
      successor->RightChild = node->RightChild;
      successor->RightChild->Parent = successor;
    }
    ReplaceChild(node, successor);
    successor->LeftChild = node->LeftChild;
    successor->LeftChild->Parent = successor;
    successor->Balance = node->Balance;
    RetraceDelete(table, retraceFrom, side);
  } else {
    Links* child = node->LeftChild != nullptr ? node->LeftChild : node->RightChild;
    Links* parent = node->Parent;
    const int side = parent->LeftChild == node ? -1 : 1;
    ReplaceChild(node, child);
    RetraceDelete(table, parent, side);
  }
  table->NumberGenericTableElements--;
  table->DeleteCount++;
  if (table->NumberGenericTableElements == 0) table->DepthOfTree = 0;
}

}  // namespace

void RtlInitializeGenericTableAvl(_RTL_AVL_TABLE* table, PRTL_AVL_COMPARE_ROUTINE compare,
                                  PRTL_AVL_ALLOCATE_ROUTINE allocate, PRTL_AVL_FREE_ROUTINE free, void* context) {
  std::memset(table, 0, sizeof(*table));
  table->BalancedRoot.Parent = &table->BalancedRoot;
  table->CompareRoutine = compare;
  table->AllocateRoutine = allocate;
  table->FreeRoutine = free;
  table->TableContext = context;
}

void* RtlInsertElementGenericTableFullAvl(_RTL_AVL_TABLE* table, const void* buffer, std::uint32_t bufferSize,
                                          bool* newElement, void* nodeOrParent, TABLE_SEARCH_RESULT searchResult) {
  if (newElement != nullptr) *newElement = false;
  auto* parent = static_cast<Links*>(nodeOrParent);
  if (searchResult == TableFoundNode) return UserData(parent);
  if (bufferSize > UINT32_MAX - kLinksSize) return nullptr;

  auto* node = static_cast<Links*>(table->AllocateRoutine(table, bufferSize + kLinksSize));
  if (node == nullptr) return nullptr;
  node->LeftChild = node->RightChild = nullptr;
  node->Balance = 0;
  std::memset(node->Reserved, 0, sizeof(node->Reserved));
  if (bufferSize != 0) std::memcpy(UserData(node), buffer, bufferSize);

  if (searchResult == TableEmptyTree) {
    node->Parent = &table->BalancedRoot;
    table->BalancedRoot.RightChild = node;
    table->DepthOfTree = 1;
  } else {
    node->Parent = parent;
    if (searchResult == TableInsertAsLeft) {
      parent->LeftChild = node;
    } else {
      parent->RightChild = node;
    }
    std::uint32_t depth = 1;
    for (Links* up = parent; up != &table->BalancedRoot; up = up->Parent) ++depth;
    if (depth > table->DepthOfTree) table->DepthOfTree = depth;
    RetraceInsert(table, node);
  }
  table->NumberGenericTableElements++;
  if (newElement != nullptr) *newElement = true;
  return UserData(node);
}

void* RtlInsertElementGenericTableAvl(_RTL_AVL_TABLE* table, const void* buffer, std::uint32_t bufferSize,
                                      bool* newElement) {
  Links* nodeOrParent = nullptr;
  const TABLE_SEARCH_RESULT result = Find(table, buffer, &nodeOrParent);
  return RtlInsertElementGenericTableFullAvl(table, buffer, bufferSize, newElement, nodeOrParent, result);
}

void RtlDeleteElementGenericTableAvlEx(_RTL_AVL_TABLE* table, void* nodeOrParent) {
  auto* node = static_cast<Links*>(nodeOrParent);
  Unlink(table, node);
  table->FreeRoutine(table, node);
}

bool RtlDeleteElementGenericTableAvl(_RTL_AVL_TABLE* table, const void* buffer) {
  Links* node = nullptr;
  if (Find(table, buffer, &node) != TableFoundNode) return false;
  RtlDeleteElementGenericTableAvlEx(table, node);
  return true;
}

void* RtlLookupElementGenericTableFullAvl(_RTL_AVL_TABLE* table, const void* buffer, void** nodeOrParent,
                                          TABLE_SEARCH_RESULT* searchResult) {
  Links* node = nullptr;
  *searchResult = Find(table, buffer, &node);
  *nodeOrParent = node;
  return *searchResult == TableFoundNode ? UserData(node) : nullptr;
}

void* RtlLookupElementGenericTableAvl(_RTL_AVL_TABLE* table, const void* buffer) {
  Links* node = nullptr;
  return Find(table, buffer, &node) == TableFoundNode ? UserData(node) : nullptr;
}

void* RtlEnumerateGenericTableWithoutSplayingAvl(_RTL_AVL_TABLE* table, void** restartKey) {
  Links* node = nullptr;
  if (*restartKey == nullptr) {
    if (Root(table) != nullptr) node = Leftmost(Root(table));
  } else {
    node = Successor(table, static_cast<Links*>(*restartKey));
  }
  if (node == nullptr) return nullptr;
  *restartKey = node;
  return UserData(node);
}

void* RtlEnumerateGenericTableAvl(_RTL_AVL_TABLE* table, bool restart) {
  if (restart) table->RestartKey = nullptr;
  void* cursor = table->RestartKey;
  void* element = RtlEnumerateGenericTableWithoutSplayingAvl(table, &cursor);
  table->RestartKey = static_cast<Links*>(cursor);
  return element;
}

bool RtlIsGenericTableEmptyAvl(const _RTL_AVL_TABLE* table) { return table->NumberGenericTableElements == 0; }

std::uint32_t RtlNumberGenericTableElementsAvl(const _RTL_AVL_TABLE* table) {
  return table->NumberGenericTableElements;
}
