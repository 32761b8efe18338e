#pragma once
// One test case per generated class (the table is generated from the schema): the class, its fields,
// a builder that takes every value from the samples and a reader that calls a field's getter.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "NtCompat/Guid.h"
#include "Source/Events/Typed/QVEvent.h"
#include "Source/Events/Values/QVTagNumberSet.h"
#include "Source/Events/Values/QVUniversalFields.h"

namespace TypedTest {

enum class SampleKind : std::uint8_t { String, Data, Uuid, Tags, UInt8, UInt16, UInt32, UInt64, Int64 };

struct CaseField {
  std::uint16_t id;
  bool optional;
  SampleKind kind;
};

// A boxed number as its class and its bits, so that a value of the wrong class never compares equal.
struct Number {
  SampleKind kind;
  std::uint64_t bits;
  friend bool operator==(const Number&, const Number&) = default;
};
struct NotAField {
  friend bool operator==(const NotAField&, const NotAField&) = default;
};
using TagValues = std::vector<std::uint64_t>;
// std::monostate: the getter returned nil.
using SampleValue =
    std::variant<std::monostate, NotAField, std::string, std::vector<std::uint8_t>, UuidBytes, TagValues, Number>;

// A distinct value per field id and class; `nilField` gets nil.
struct Samples {
  std::uint16_t nilField = 0;
  std::shared_ptr<QVUniversalFields> universal;

  std::optional<std::string> String(std::uint16_t id) const;
  std::optional<std::vector<std::uint8_t>> Data(std::uint16_t id) const;
  std::optional<UuidBytes> Uuid(std::uint16_t id) const;
  std::shared_ptr<QVTagNumberSet> Tags(std::uint16_t id) const;
  std::shared_ptr<QVUInt8Number> UInt8(std::uint16_t id) const;
  std::shared_ptr<QVUInt16Number> UInt16(std::uint16_t id) const;
  std::shared_ptr<QVUInt32Number> UInt32(std::uint16_t id) const;
  std::shared_ptr<QVUInt64Number> UInt64(std::uint16_t id) const;
  std::shared_ptr<QVInt64Number> Int64(std::uint16_t id) const;

  // What the getter of the field must give back.
  static SampleValue Expected(std::uint16_t id, SampleKind kind);
};

SampleValue Sampled(const std::optional<std::string>& value);
SampleValue Sampled(const std::optional<std::vector<std::uint8_t>>& value);
SampleValue Sampled(const std::optional<UuidBytes>& value);
SampleValue Sampled(const std::shared_ptr<QVTagNumberSet>& value);
SampleValue Sampled(const std::shared_ptr<QVUInt8Number>& value);
SampleValue Sampled(const std::shared_ptr<QVUInt16Number>& value);
SampleValue Sampled(const std::shared_ptr<QVUInt32Number>& value);
SampleValue Sampled(const std::shared_ptr<QVUInt64Number>& value);
SampleValue Sampled(const std::shared_ptr<QVInt64Number>& value);

struct TypedEventCase {
  const QVEventClass* cls;
  std::span<const CaseField> fields;
  std::shared_ptr<QVEvent> (*build)(const Samples& samples);
  SampleValue (*read)(const QVEvent& event, std::uint16_t fieldId);
};

std::span<const TypedEventCase> AllCases();

}  // namespace TypedTest
