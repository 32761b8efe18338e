#pragma once
// One argument of a log format, captured with its kind so the format engine never reads an argument as
// a type it is not (a C variadic list would make a mismatched conversion undefined behaviour).
// Strings and objects are borrowed: the arguments live only for the duration of one formatting call.

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

// An object that %@ can print. Classes of the object layer either derive from this or simply offer a
// `description()` member (and optionally `debugDescription()`), which the argument capture detects.
class QVMDescribable {
 public:
  virtual ~QVMDescribable() = default;
  virtual std::string description() const = 0;
  virtual std::string debugDescription() const { return description(); }
};

namespace QVMLogArgumentDetail {

template <class T>
concept Describable = requires(const T& value) {
  { value.description() } -> std::convertible_to<std::string>;
};

template <class T>
concept DebugDescribable = requires(const T& value) {
  { value.debugDescription() } -> std::convertible_to<std::string>;
};

template <class T>
concept SmartPointer = requires(const T& value) {
  { value.get() } -> std::convertible_to<const void*>;
};

template <class T>
std::string Describe(const void* object, bool debug) {
  const T& value = *static_cast<const T*>(object);
  if constexpr (DebugDescribable<T>) {
    if (debug) return std::string(value.debugDescription());
  }
  return std::string(value.description());
}

}  // namespace QVMLogArgumentDetail

struct QVMLogArgument {
  enum class Kind : unsigned char {
    Signed,
    Unsigned,
    Double,
    LongDouble,
    CString,
    String,
    WideString,
    Pointer,
    Object
  };
  using DescribeFn = std::string (*)(const void*, bool debug);

  Kind kind;
  union {
    long long signedValue;
    unsigned long long unsignedValue;
    double doubleValue;
    long double longDoubleValue;
    const char* cString;
    struct {
      const char* data;
      std::size_t size;
    } string;
    const wchar_t* wideString;
    const void* pointer;
    struct {
      const void* object;
      DescribeFn describe;
    } object;
  };

  static QVMLogArgument Make(Kind k) {
    QVMLogArgument a;
    a.kind = k;
    a.unsignedValue = 0;
    return a;
  }
  static QVMLogArgument Signed(long long v) {
    QVMLogArgument a = Make(Kind::Signed);
    a.signedValue = v;
    return a;
  }
  static QVMLogArgument Unsigned(unsigned long long v) {
    QVMLogArgument a = Make(Kind::Unsigned);
    a.unsignedValue = v;
    return a;
  }
  static QVMLogArgument Pointer(const void* p) {
    QVMLogArgument a = Make(Kind::Pointer);
    a.pointer = p;
    return a;
  }
  static QVMLogArgument Text(std::string_view s) {
    QVMLogArgument a = Make(Kind::String);
    a.string.data = s.data();
    a.string.size = s.size();
    return a;
  }
  template <class T>
  static QVMLogArgument Object(const T* value) {
    if (value == nullptr) return Pointer(nullptr);
    QVMLogArgument a = Make(Kind::Object);
    a.object.object = value;
    a.object.describe = &QVMLogArgumentDetail::Describe<T>;
    return a;
  }

  // Captures one argument of any supported type.
  template <class T>
  static QVMLogArgument From(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return Signed(value ? 1 : 0);
    } else if constexpr (std::is_enum_v<U>) {
      return From(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return Signed(value);
    } else if constexpr (std::is_integral_v<U>) {
      return Unsigned(value);
    } else if constexpr (std::is_same_v<U, long double>) {
      QVMLogArgument a = Make(Kind::LongDouble);
      a.longDoubleValue = value;
      return a;
    } else if constexpr (std::is_floating_point_v<U>) {
      QVMLogArgument a = Make(Kind::Double);
      a.doubleValue = static_cast<double>(value);
      return a;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      return Pointer(nullptr);
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      QVMLogArgument a = Make(Kind::CString);
      a.cString = value;
      return a;
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
      QVMLogArgument a = Make(Kind::CString);
      a.cString = value;
      return a;
    } else if constexpr (std::is_same_v<U, const wchar_t*> || std::is_same_v<U, wchar_t*>) {
      QVMLogArgument a = Make(Kind::WideString);
      a.wideString = value;
      return a;
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
      return Text(value);
    } else if constexpr (std::is_pointer_v<U>) {
      using Pointee = std::remove_cv_t<std::remove_pointer_t<U>>;
      if constexpr (QVMLogArgumentDetail::Describable<Pointee>) {
        return Object<Pointee>(value);
      } else {
        return Pointer(static_cast<const void*>(value));
      }
    } else if constexpr (std::is_array_v<U>) {
      return From(&value[0]);
    } else if constexpr (QVMLogArgumentDetail::SmartPointer<U>) {
      return From(value.get());  // std::shared_ptr, std::unique_ptr
    } else if constexpr (QVMLogArgumentDetail::Describable<U>) {
      return Object<U>(&value);
    } else {
      static_assert(sizeof(U) == 0, "this type cannot be passed to a log format");
    }
  }
};
