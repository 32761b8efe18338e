#include "Tools/qvkernsim/SyntheticEvents.h"

#include <string>

#include "Source/Events/Schema/EventSchemaTables.h"

namespace SyntheticEvents {
namespace {

using Events::Schema::ValueClass;

constexpr std::size_t kMaxPackagedBytes = 0x10000;
constexpr std::uint16_t kReferenceTypeBits = 0x0800 | 0x0400;

template <typename T>
void Put(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof value; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The value part of one field (without the record head); empty optional for a field never packaged.
std::optional<std::vector<std::uint8_t>> Value(const Events::Schema::FieldInfo& field, std::uint64_t sequence,
                                               std::size_t dataBytes) {
  std::vector<std::uint8_t> value;
  const std::uint64_t number = sequence * 1000 + field.id;
  switch (field.valueClass) {
    case ValueClass::TagSet:
      return std::nullopt;
    case ValueClass::String: {
      const std::string text = "event " + std::to_string(sequence) + " field " + std::to_string(field.id);
      Put(value, static_cast<std::uint16_t>(text.size() * 2));
      for (char c : text) Put(value, static_cast<std::uint16_t>(static_cast<unsigned char>(c)));
      return value;
    }
    case ValueClass::Data:
    case ValueClass::Uuid: {
      const std::size_t n = field.valueClass == ValueClass::Uuid ? 16 : dataBytes;
      Put(value, static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) value.push_back(static_cast<std::uint8_t>(number + i));
      return value;
    }
    case ValueClass::UInt8:
      Put(value, static_cast<std::uint8_t>(number));
      return value;
    case ValueClass::UInt16:
      Put(value, static_cast<std::uint16_t>(number));
      return value;
    case ValueClass::UInt32:
      Put(value, static_cast<std::uint32_t>(number));
      return value;
    case ValueClass::UInt64:
    case ValueClass::Int64:
      Put(value, number);
      return value;
  }
  return std::nullopt;
}

// The value part of one field from a crafted value; nullopt when the kinds do not match.
std::optional<std::vector<std::uint8_t>> Encoded(const Events::Schema::FieldInfo& field, const FieldValue& given) {
  std::vector<std::uint8_t> value;
  const auto* text = std::get_if<std::string>(&given.value);
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&given.value);
  const auto* number = std::get_if<std::uint64_t>(&given.value);
  switch (field.valueClass) {
    case ValueClass::TagSet:
      return std::nullopt;
    case ValueClass::String:
      if (text == nullptr || text->size() * 2 > 0xFFFF) return std::nullopt;
      Put(value, static_cast<std::uint16_t>(text->size() * 2));
      for (char c : *text) Put(value, static_cast<std::uint16_t>(static_cast<unsigned char>(c)));
      return value;
    case ValueClass::Data:
    case ValueClass::Uuid:
      if (bytes == nullptr) return std::nullopt;
      Put(value, static_cast<std::uint32_t>(bytes->size()));
      value.insert(value.end(), bytes->begin(), bytes->end());
      return value;
    case ValueClass::UInt8:
    case ValueClass::UInt16:
    case ValueClass::UInt32:
    case ValueClass::UInt64:
    case ValueClass::Int64:
      if (number == nullptr) return std::nullopt;
      if (field.valueClass == ValueClass::UInt8) Put(value, static_cast<std::uint8_t>(*number));
      if (field.valueClass == ValueClass::UInt16) Put(value, static_cast<std::uint16_t>(*number));
      if (field.valueClass == ValueClass::UInt32) Put(value, static_cast<std::uint32_t>(*number));
      if (field.valueClass == ValueClass::UInt64 || field.valueClass == ValueClass::Int64) Put(value, *number);
      return value;
  }
  return std::nullopt;
}

// The event's head: type, field count (filled in by Finish), padding.
std::vector<std::uint8_t> Head(std::uint32_t eventType) {
  std::vector<std::uint8_t> out;
  Put(out, eventType);
  Put(out, std::uint16_t{0});
  Put(out, std::uint16_t{0});
  return out;
}

void AppendField(std::vector<std::uint8_t>& out, const Events::Schema::FieldInfo& field,
                 const std::vector<std::uint8_t>& value) {
  Put(out, field.id);
  Put(out, field.typeWord);
  Put(out, std::uint32_t{0});
  Put(out, static_cast<std::uint64_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

std::optional<std::vector<std::uint8_t>> Finish(std::vector<std::uint8_t> out, std::uint16_t count) {
  out[4] = static_cast<std::uint8_t>(count);
  out[5] = static_cast<std::uint8_t>(count >> 8);
  if (out.size() > kMaxPackagedBytes) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Package(std::uint32_t eventType, std::span<const FieldValue> fields) {
  if (Events::Schema::FindEventInfo(eventType) == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out = Head(eventType);
  for (const FieldValue& given : fields) {
    const Events::Schema::FieldInfo* field = Events::Schema::FindField(given.id);
    if (field == nullptr) return std::nullopt;
    auto value = Encoded(*field, given);
    if (!value) return std::nullopt;
    AppendField(out, *field, *value);
  }
  return Finish(std::move(out), static_cast<std::uint16_t>(fields.size()));
}

std::optional<std::vector<std::uint8_t>> Make(std::uint32_t eventType, std::uint64_t sequence, Shape shape) {
  const Events::Schema::EventInfo* info = Events::Schema::FindEventInfo(eventType);
  if (info == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out = Head(eventType);
  std::uint16_t count = 0;
  for (const auto& entry : info->fields) {
    if (count >= shape.maxFields) break;
    const Events::Schema::FieldInfo* field = Events::Schema::FindField(entry.fieldId);
    if (field == nullptr || (field->typeWord & kReferenceTypeBits) != 0) continue;
    auto value = Value(*field, sequence, shape.dataBytes);
    if (!value) continue;
    AppendField(out, *field, *value);
    ++count;
  }
  return Finish(std::move(out), count);
}

}  // namespace SyntheticEvents
