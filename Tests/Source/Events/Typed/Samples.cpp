#include <algorithm>

#include "Tests/Source/Events/Typed/TypedEventCase.h"

namespace TypedTest {
namespace {

// Values that differ per field and fill every width: the top bit is set, so a value read at the wrong
// width or signedness comes out different.
std::uint64_t Bits(std::uint16_t id) { return 0x8100000000000000ull | (std::uint64_t{id} * 0x00010203040506ull); }

std::string Text(std::uint16_t id) { return "field " + std::to_string(id) + " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; }

std::vector<std::uint8_t> Bytes(std::uint16_t id) {
  std::vector<std::uint8_t> bytes(3 + id % 7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(id * 31 + i);
  return bytes;
}

UuidBytes UuidOf(std::uint16_t id) {
  UuidBytes uuid{};
  for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(id + i * 17);
  return uuid;
}

// A bitmap tag, an array tag of another class and one in between, in an order that is not sorted.
TagValues TagsOf(std::uint16_t id) { return {0x0000000100000000ull | id, id % 500u, 0x1000u + id}; }

}  // namespace

std::optional<std::string> Samples::String(std::uint16_t id) const {
  if (id == nilField) return std::nullopt;
  return Text(id);
}
std::optional<std::vector<std::uint8_t>> Samples::Data(std::uint16_t id) const {
  if (id == nilField) return std::nullopt;
  return Bytes(id);
}
std::optional<UuidBytes> Samples::Uuid(std::uint16_t id) const {
  if (id == nilField) return std::nullopt;
  return UuidOf(id);
}
std::shared_ptr<QVTagNumberSet> Samples::Tags(std::uint16_t id) const {
  if (id == nilField) return nullptr;
  auto set = std::make_shared<QVTagNumberSet>();
  for (std::uint64_t tag : TagsOf(id)) set->addObject(QVUInt64Number::numberWithValue(tag));
  return set;
}
std::shared_ptr<QVUInt8Number> Samples::UInt8(std::uint16_t id) const {
  return id == nilField ? nullptr : QVUInt8Number::numberWithValue(static_cast<std::uint8_t>(Bits(id) >> 56));
}
std::shared_ptr<QVUInt16Number> Samples::UInt16(std::uint16_t id) const {
  return id == nilField ? nullptr : QVUInt16Number::numberWithValue(static_cast<std::uint16_t>(Bits(id) >> 48));
}
std::shared_ptr<QVUInt32Number> Samples::UInt32(std::uint16_t id) const {
  return id == nilField ? nullptr : QVUInt32Number::numberWithValue(static_cast<std::uint32_t>(Bits(id) >> 32));
}
std::shared_ptr<QVUInt64Number> Samples::UInt64(std::uint16_t id) const {
  return id == nilField ? nullptr : QVUInt64Number::numberWithValue(Bits(id));
}
std::shared_ptr<QVInt64Number> Samples::Int64(std::uint16_t id) const {
  return id == nilField ? nullptr : QVInt64Number::numberWithValue(static_cast<std::int64_t>(Bits(id)));
}

SampleValue Samples::Expected(std::uint16_t id, SampleKind kind) {
  Samples all;
  switch (kind) {
    case SampleKind::String:
      return Sampled(all.String(id));
    case SampleKind::Data:
      return Sampled(all.Data(id));
    case SampleKind::Uuid:
      return Sampled(all.Uuid(id));
    case SampleKind::Tags: {
      // A set has no order of its own: compared sorted.
      TagValues tags = TagsOf(id);
      std::ranges::sort(tags);
      return tags;
    }
    case SampleKind::UInt8:
      return Sampled(all.UInt8(id));
    case SampleKind::UInt16:
      return Sampled(all.UInt16(id));
    case SampleKind::UInt32:
      return Sampled(all.UInt32(id));
    case SampleKind::UInt64:
      return Sampled(all.UInt64(id));
    case SampleKind::Int64:
      return Sampled(all.Int64(id));
  }
  return std::monostate{};
}

namespace {

template <class Value>
SampleValue SampledOptional(const std::optional<Value>& value) {
  if (!value) return std::monostate{};
  return *value;
}

// The boxed number's bits, as the class `kind` gives them.
template <class Boxed>
SampleValue SampledNumber(SampleKind kind, const std::shared_ptr<Boxed>& value) {
  if (value == nullptr) return std::monostate{};
  return Number{kind, static_cast<std::uint64_t>(value->value())};
}

}  // namespace

SampleValue Sampled(const std::optional<std::string>& value) { return SampledOptional(value); }
SampleValue Sampled(const std::optional<std::vector<std::uint8_t>>& value) { return SampledOptional(value); }
SampleValue Sampled(const std::optional<UuidBytes>& value) { return SampledOptional(value); }
SampleValue Sampled(const std::shared_ptr<QVTagNumberSet>& value) {
  if (value == nullptr) return std::monostate{};
  TagValues tags;
  for (const auto& member : *value) tags.push_back(member->value());
  std::ranges::sort(tags);
  return tags;
}
SampleValue Sampled(const std::shared_ptr<QVUInt8Number>& value) { return SampledNumber(SampleKind::UInt8, value); }
SampleValue Sampled(const std::shared_ptr<QVUInt16Number>& value) { return SampledNumber(SampleKind::UInt16, value); }
SampleValue Sampled(const std::shared_ptr<QVUInt32Number>& value) { return SampledNumber(SampleKind::UInt32, value); }
SampleValue Sampled(const std::shared_ptr<QVUInt64Number>& value) { return SampledNumber(SampleKind::UInt64, value); }
SampleValue Sampled(const std::shared_ptr<QVInt64Number>& value) { return SampledNumber(SampleKind::Int64, value); }

}  // namespace TypedTest
