#include <string>

#include "Source/Core/Registry/Registry.h"
#include "Source/Core/Registry/RegistryStore.h"
#include "Source/Core/Strings/AnsiString.h"
#include "Source/Core/Strings/UnicodeString.h"

using Registry::Node;
using Registry::NodeKind;

namespace {

constexpr const char* kGuidFormat =
    "{0x%08X, 0x%04X, 0x%04X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X, 0x%02X}";

void PrintGuid(QvRegistryPrintSink print, const GUID& g) {
  print(kGuidFormat, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
        g.Data4[6], g.Data4[7]);
}

void PrintName(QvRegistryPrintSink print, const UNICODE_STRING& name) {
  STRING utf8{};
  if (NT_SUCCESS(RtlUnicodeStringToAnsiString(&utf8, &name, true))) {
    print("%.*s", static_cast<int>(utf8.Length), utf8.Buffer);
    RtlFreeAnsiString(&utf8);
  }
}

void PrintNode(QvRegistryPrintSink print, const Node& node, int level) {
  print("|%*s", 5 * level, "");
  switch (node.kind) {
    case NodeKind::Store:
      print("(Store) GUID: ");
      PrintGuid(print, node.guid);
      print("\n");
      break;
    case NodeKind::Collection:
      print("(Collection) GUID: ");
      PrintGuid(print, node.guid);
      print(" Volatile: %d\n", node.isVolatile);
      break;
    case NodeKind::Record:
      print("(Record) IndexName: ");
      PrintName(print, node.name);
      print(" Volatile: %d\n", node.isVolatile);
      break;
    case NodeKind::Attribute:
      print("(Attribute) AttributeName: ");
      PrintName(print, node.name);
      print(" Length: %d Data: ", static_cast<int>(node.valueLength));
      for (std::uint32_t i = 0; i < node.valueLength; ++i) print("%02X", node.value[i]);
      print("\n");
      break;
  }
  for (const Node* child = node.firstChild; child != nullptr; child = child->next) PrintNode(print, *child, level + 1);
}

}  // namespace

void QvRegistryDebug(QvRegistryPrintSink print) {
  if (print == nullptr) return;
  Registry::StoreAccess access;
  if (!NT_SUCCESS(access.Status())) {
    print("Registry is null\n");
    return;
  }
  print("Registry\n%s\n", std::string(92, '-').c_str());
  for (const Node* store = access.Get().tree.firstStore; store != nullptr; store = store->next) {
    PrintNode(print, *store, 1);
  }
}
