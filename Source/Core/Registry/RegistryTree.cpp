#include "Source/Core/Registry/RegistryTree.h"

#include <cstring>
#include <new>

#include "Source/Core/Strings/UnicodeString.h"

namespace Registry {
namespace {

// The head of the list `node` belongs in.
Node** ListHead(Tree& tree, Node* parent) { return parent == nullptr ? &tree.firstStore : &parent->firstChild; }

void Append(Tree& tree, Node* parent, Node* node) {
  node->parent = parent;
  node->mutex = &tree.mutex;
  Node** head = ListHead(tree, parent);
  if (*head == nullptr) {
    *head = node;
    return;
  }
  Node* tail = *head;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = node;
  node->previous = tail;
}

void FreeSubtree(Node* node) {
  Node* child = node->firstChild;
  while (child != nullptr) {
    Node* next = child->next;
    FreeSubtree(child);
    child = next;
  }
  RtlFreeUnicodeString(&node->name);
  delete[] node->value;
  delete node;
}

Node* FindGuidChild(Node* first, const GUID& id) {
  for (Node* n = first; n != nullptr; n = n->next) {
    if (n->guid == id) return n;
  }
  return nullptr;
}

NTSTATUS NewNamedNode(NodeKind kind, const UNICODE_STRING& name, Node** out) {
  auto* node = new (std::nothrow) Node{.kind = kind};
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = RtlDuplicateUnicodeString(
      RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE | RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING, &name,
      &node->name);
  if (!NT_SUCCESS(status)) {
    delete node;
    return status == STATUS_NO_MEMORY ? STATUS_INSUFFICIENT_RESOURCES : status;
  }
  *out = node;
  return STATUS_SUCCESS;
}

void SetCreated(bool* created, bool value) {
  if (created != nullptr) *created = value;
}

// The child of `parent` (a store at the top when null) with GUID `id`, appended as a new `kind` node
// when absent.
NTSTATUS FindOrAppendGuidNode(Tree& tree, Node* parent, NodeKind kind, const GUID& id, std::uint8_t isVolatile,
                              Node** out, bool* created) {
  if (Node* found = FindGuidChild(*ListHead(tree, parent), id)) {
    *out = found;
    SetCreated(created, false);
    return STATUS_SUCCESS;
  }
  auto* node = new (std::nothrow) Node{.kind = kind, .guid = id, .isVolatile = isVolatile};
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Append(tree, parent, node);
  *out = node;
  SetCreated(created, true);
  return STATUS_SUCCESS;
}

}  // namespace

Tree::~Tree() { DeleteAllNodes(*this); }

NTSTATUS FindOrAppendStore(Tree& tree, const GUID& id, Node** store, bool* created) {
  return FindOrAppendGuidNode(tree, nullptr, NodeKind::Store, id, 0, store, created);
}

NTSTATUS FindOrAppendCollection(Tree& tree, Node* store, const GUID& id, std::uint8_t isVolatile, Node** collection,
                                bool* created) {
  return FindOrAppendGuidNode(tree, store, NodeKind::Collection, id, isVolatile, collection, created);
}

Node* FindNamedChild(const Node* parent, const UNICODE_STRING& name) {
  for (Node* n = parent->firstChild; n != nullptr; n = n->next) {
    if (n->name.Length == name.Length &&
        (name.Length == 0 || std::memcmp(n->name.Buffer, name.Buffer, name.Length) == 0)) {
      return n;
    }
  }
  return nullptr;
}

NTSTATUS FindOrAppendRecord(Tree& tree, Node* collection, const UNICODE_STRING& name, std::uint8_t isVolatile,
                            Node** record, bool* created) {
  if (Node* found = FindNamedChild(collection, name)) {
    *record = found;
    SetCreated(created, false);
    return STATUS_SUCCESS;
  }
  Node* node = nullptr;
  const NTSTATUS status = NewNamedNode(NodeKind::Record, name, &node);
  if (!NT_SUCCESS(status)) return status;
  node->isVolatile = isVolatile;
  Append(tree, collection, node);
  *record = node;
  SetCreated(created, true);
  return STATUS_SUCCESS;
}

NTSTATUS WriteAttributeValue(Tree& tree, Node* record, const UNICODE_STRING& name, const void* data,
                             std::uint32_t length) {
  Node* attribute = FindNamedChild(record, name);
  if (attribute == nullptr) {
    const NTSTATUS status = NewNamedNode(NodeKind::Attribute, name, &attribute);
    if (!NT_SUCCESS(status)) return status;
    Append(tree, record, attribute);
  }
  delete[] attribute->value;
  attribute->value = nullptr;
  attribute->valueLength = 0;
  // A zero-length value still gets a buffer so that "present, empty" differs from nothing at all.
  auto* buffer = new (std::nothrow) std::uint8_t[length == 0 ? 1 : length];
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (length != 0) std::memcpy(buffer, data, length);
  attribute->value = buffer;
  attribute->valueLength = length;
  return STATUS_SUCCESS;
}

void DeleteNode(Tree& tree, Node* node) {
  for (Enumeration* e = tree.firstEnumeration; e != nullptr; e = e->nextOpen) {
    if (e->collection == node || (e->collection != nullptr && e->collection->parent == node)) {
      *e = Enumeration{nullptr, nullptr, true, e->tracked, e->previousOpen, e->nextOpen};
    } else if (e->current == node) {
      e->current = node->previous;  // none: the next step starts from the list head again
    }
  }
  Node** head = ListHead(tree, node->parent);
  if (*head == node) *head = node->next;
  if (node->previous != nullptr) node->previous->next = node->next;
  if (node->next != nullptr) node->next->previous = node->previous;
  FreeSubtree(node);
}

void DeleteAllNodes(Tree& tree) {
  while (tree.firstStore != nullptr) DeleteNode(tree, tree.firstStore);
  while (tree.firstEnumeration != nullptr) UntrackEnumeration(tree, tree.firstEnumeration);
}

void TrackEnumeration(Tree& tree, Enumeration* enumeration) {
  enumeration->previousOpen = nullptr;
  enumeration->nextOpen = tree.firstEnumeration;
  if (tree.firstEnumeration != nullptr) tree.firstEnumeration->previousOpen = enumeration;
  tree.firstEnumeration = enumeration;
  enumeration->tracked = true;
}

void UntrackEnumeration(Tree& tree, Enumeration* enumeration) {
  if (!enumeration->tracked) return;
  if (enumeration->previousOpen != nullptr) {
    enumeration->previousOpen->nextOpen = enumeration->nextOpen;
  } else {
    tree.firstEnumeration = enumeration->nextOpen;
  }
  if (enumeration->nextOpen != nullptr) enumeration->nextOpen->previousOpen = enumeration->previousOpen;
  enumeration->previousOpen = enumeration->nextOpen = nullptr;
  enumeration->tracked = false;
}

}  // namespace Registry
