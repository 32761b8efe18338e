#pragma once
// Ownership and small accessors for libplist nodes.

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct QVMPlistDeleter {
  void operator()(void* node) const {
    if (node != nullptr) plist_free(static_cast<plist_t>(node));
  }
};
using QVMPlistNode = std::unique_ptr<void, QVMPlistDeleter>;

// Parses XML or binary property-list bytes; none when they do not parse.
QVMPlistNode QVMPlistParse(std::span<const unsigned char> bytes);

// The XML serialisation (format 1.0) of a node.
std::optional<std::string> QVMPlistToXML(plist_t node);

// The text of a string node; none for any other node.
std::optional<std::string> QVMPlistString(plist_t node);

// Calls `visit(key, value)` for each entry of a dictionary node, in the library's order.
template <class Visit>
void QVMPlistForEachEntry(plist_t dict, Visit&& visit) {
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, &key, &value);
    if (key == nullptr) break;
    visit(static_cast<const char*>(key), value);
    std::free(key);
  }
  std::free(iter);
}
