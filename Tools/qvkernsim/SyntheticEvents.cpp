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

}  // namespace

std::optional<std::vector<std::uint8_t>> Make(std::uint32_t eventType, std::uint64_t sequence, Shape shape) {
  const Events::Schema::EventInfo* info = Events::Schema::FindEventInfo(eventType);
  if (info == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  Put(out, eventType);
  Put(out, std::uint16_t{0});
  Put(out, std::uint16_t{0});
  std::uint16_t count = 0;
  for (const auto& entry : info->fields) {
    if (count >= shape.maxFields) break;
    const Events::Schema::FieldInfo* field = Events::Schema::FindField(entry.fieldId);
    if (field == nullptr || (field->typeWord & kReferenceTypeBits) != 0) continue;
    auto value = Value(*field, sequence, shape.dataBytes);
    if (!value) continue;
    Put(out, field->id);
    Put(out, field->typeWord);
    Put(out, std::uint32_t{0});
    Put(out, static_cast<std::uint64_t>(value->size()));
    out.insert(out.end(), value->begin(), value->end());
    ++count;
  }
  out[4] = static_cast<std::uint8_t>(count);
  out[5] = static_cast<std::uint8_t>(count >> 8);
  if (out.size() > kMaxPackagedBytes) return std::nullopt;
  return out;
}

}  // namespace SyntheticEvents
