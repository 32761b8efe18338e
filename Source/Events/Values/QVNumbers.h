#pragma once
// Boxed integers of a fixed width and signedness, so that a field's exact width survives the trip
// between typed events and core events. Equality is class-sensitive: a QVUInt32Number 7 is not equal
// to a QVUInt64Number 7. The hash is the value widened to 64 bits (sign-extended for the signed
// classes, zero-extended for the unsigned ones).

#include <cstdint>
#include <memory>
#include <type_traits>

// Root of the boxed integers, through which numbers of different classes are compared.
class QVNumberObject {
 public:
  virtual ~QVNumberObject() = default;
  // True for the same object, else only when `other` is of the receiver's class and holds the same
  // value. Null is never equal. The eight classes are final, so "of the class" is exact.
  virtual bool isEqual(const QVNumberObject* other) const = 0;
  virtual std::uint64_t hash() const = 0;
};

template <class Derived, class T>
class QVBoxedInteger : public QVNumberObject {
  static_assert(std::is_integral_v<T>);

 public:
  using ValueType = T;

  static std::shared_ptr<Derived> numberWithValue(T value) {
    auto number = std::make_shared<Derived>();
    number->setValue(value);
    return number;
  }

  T value() const { return value_; }
  void setValue(T value) { value_ = value; }

  bool isEqualToNumber(const Derived* other) const { return other != nullptr && other->value() == value_; }

  bool isEqual(const QVNumberObject* other) const override {
    if (other == this) return true;
    return isEqualToNumber(dynamic_cast<const Derived*>(other));
  }

  std::uint64_t hash() const override {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(value_));
    } else {
      return static_cast<std::uint64_t>(value_);
    }
  }

 private:
  T value_{};
};

class QVInt8Number final : public QVBoxedInteger<QVInt8Number, std::int8_t> {};
class QVUInt8Number final : public QVBoxedInteger<QVUInt8Number, std::uint8_t> {};
class QVInt16Number final : public QVBoxedInteger<QVInt16Number, std::int16_t> {};
class QVUInt16Number final : public QVBoxedInteger<QVUInt16Number, std::uint16_t> {};
class QVInt32Number final : public QVBoxedInteger<QVInt32Number, std::int32_t> {};
class QVUInt32Number final : public QVBoxedInteger<QVUInt32Number, std::uint32_t> {};
class QVInt64Number final : public QVBoxedInteger<QVInt64Number, std::int64_t> {};
class QVUInt64Number final : public QVBoxedInteger<QVUInt64Number, std::uint64_t> {};
