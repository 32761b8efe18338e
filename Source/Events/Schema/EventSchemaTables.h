#pragma once
// Constant tables generated at build time from Source/Events/Schema/EventSchema.json: the field
// dictionary (id -> keyword, getter, value class, type word), the typed event classes (id -> name,
// family, version, superclass, initializer fields) and the event-info manifest data (per event type its
// field list with ordinals and optional flags). Every table is sorted by its key.

#include <cstdint>
#include <span>
#include <string_view>

namespace Events::Schema {

// The object-layer classes that a field's values take.
enum class ValueClass : std::uint8_t {
  String,  // NSString, a counted UTF-16 string in the core event
  Data,    // NSData, a sized buffer
  Uuid,    // NSUUID, a sized buffer of 16 GUID bytes
  TagSet,  // NSSet of QVUInt64Number, a tag collection
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Int64,
};

struct FieldInfo {
  std::uint16_t id;
  std::string_view name;    // initializer keyword, e.g. "SHA256HashData"
  std::string_view getter;  // e.g. "sHA256HashData", "status_", "id_"
  ValueClass valueClass;
  std::uint16_t typeWord;  // core field type word of the manifest
};

// One argument of a designated initializer.
struct ClassField {
  std::uint16_t fieldId;
  bool optional;
  std::uint32_t firstIn;  // event id of the class that defines the field's getter
};

struct EventClassInfo {
  std::uint32_t eventId;
  std::string_view className;
  std::string_view family;
  std::uint16_t baseId;
  std::uint8_t version;  // the version the class names; an error variant adds 28 in its event id
  bool error;
  std::uint32_t superclassId;          // 0: derives from QVEvent
  std::span<const ClassField> fields;  // in initializer (selector) order
};

inline constexpr std::uint16_t kOptionalFieldFlag = 0x0001;

// One entry of an event type's field list in the manifest.
struct ManifestField {
  std::uint16_t fieldId;
  std::uint16_t ordinal;  // 1-based position in the event
  std::uint16_t flags;    // kOptionalFieldFlag
};

struct EventInfo {
  std::uint32_t eventType;
  std::uint8_t firstTransmission;
  std::uint8_t secondTransmission;
  std::span<const ManifestField> fields;  // the class's fields, then the universal fields
};

// Universal fields, in the order in which initializers set them.
std::span<const std::uint16_t> UniversalFieldIds();

std::span<const FieldInfo> FieldDictionary();
std::span<const EventClassInfo> EventClasses();
std::span<const EventInfo> EventInfoManifest();
std::size_t FamilyCount();

// Exact look-ups; null when the key is not in the table.
const FieldInfo* FindField(std::uint16_t id);
const EventClassInfo* FindEventClass(std::uint32_t eventId);
const EventInfo* FindEventInfo(std::uint32_t eventType);

}  // namespace Events::Schema
