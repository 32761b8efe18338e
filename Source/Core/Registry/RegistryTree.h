#pragma once
// The registry store's tree in memory: stores (by GUID) hold collections (by GUID), which hold records
// (by name), which hold attributes (by name, with a value). Siblings form a doubly linked list in
// creation order. The tree itself takes no lock: its owner holds the tree's mutex around every call.

#include <cstdint>
#include <mutex>

#include "NtCompat/Guid.h"
#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

namespace Registry {

enum class NodeKind : std::uint8_t { Store = 1, Collection = 2, Record = 3, Attribute = 4 };

struct Node {
  NodeKind kind;
  Node* previous = nullptr;
  Node* next = nullptr;
  Node* parent = nullptr;
  Node* firstChild = nullptr;
  std::recursive_mutex* mutex = nullptr;  // the tree's
  GUID guid{};                            // stores and collections
  UNICODE_STRING name{};                  // records and attributes: own NUL-terminated copy
  std::uint8_t isVolatile = 0;            // collections and records
  std::uint32_t valueLength = 0;          // attributes
  std::uint8_t* value = nullptr;
};

// An enumeration of a collection's records. The tree lists the open ones, so that deleting the record
// an enumeration stands on moves it back to the record before (its next step yields the record that
// followed), and deleting its collection, or the collection's store, ends it.
struct Enumeration {
  Node* collection;
  Node* current = nullptr;  // none before the first step
  bool done = false;
  bool tracked = false;  // in its tree's list of open enumerations
  Enumeration* previousOpen = nullptr;
  Enumeration* nextOpen = nullptr;
};

struct Tree {
  Node* firstStore = nullptr;
  Enumeration* firstEnumeration = nullptr;  // the open enumerations
  std::recursive_mutex mutex;

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();
};

// Find-or-append operations; `created` (optional) tells whether the node is new. An existing collection
// or record keeps its volatile flag. Allocation failure: STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS FindOrAppendStore(Tree& tree, const GUID& id, Node** store, bool* created);
NTSTATUS FindOrAppendCollection(Tree& tree, Node* store, const GUID& id, std::uint8_t isVolatile, Node** collection,
                                bool* created);
NTSTATUS FindOrAppendRecord(Tree& tree, Node* collection, const UNICODE_STRING& name, std::uint8_t isVolatile,
                            Node** record, bool* created);
// The child of `parent` with this name (records and attributes), or null.
Node* FindNamedChild(const Node* parent, const UNICODE_STRING& name);
// Creates the attribute when absent and replaces its whole value. When the new value cannot be
// allocated the attribute stays with no value and length 0.
NTSTATUS WriteAttributeValue(Tree& tree, Node* record, const UNICODE_STRING& name, const void* data,
                             std::uint32_t length);
// Unlinks `node` and frees it with its whole subtree; the open enumerations are moved off it.
void DeleteNode(Tree& tree, Node* node);
// Frees every node; every open enumeration ends and leaves the tree's list.
void DeleteAllNodes(Tree& tree);
// Adds an enumeration to, or takes it out of, the tree's list of open enumerations.
void TrackEnumeration(Tree& tree, Enumeration* enumeration);
void UntrackEnumeration(Tree& tree, Enumeration* enumeration);

}  // namespace Registry
