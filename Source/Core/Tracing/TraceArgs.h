#pragma once
// The arguments of a trace call, captured with their kinds. A trace format mixes the C conversions
// with counted strings, wide strings and GUIDs; capturing each argument's kind at the call lets the
// formatter refuse an argument of the wrong kind instead of reading memory it does not own.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "NtCompat/Guid.h"
#include "NtCompat/UnicodeString.h"

extern "C" {

enum QvTraceArgKind : std::uint8_t {
  QvTraceArgSigned,         // any signed integer, widened
  QvTraceArgUnsigned,       // any unsigned integer or character, widened
  QvTraceArgNull,           // nullptr: accepted by every pointer conversion
  QvTraceArgPointer,        // any other object pointer (%p only)
  QvTraceArgText,           // const char*: zero-terminated 8-bit text
  QvTraceArgAnsiString,     // const STRING*
  QvTraceArgUnicodeString,  // const UNICODE_STRING*
  QvTraceArgWideText,       // const char16_t*: zero-terminated UTF-16 text
  QvTraceArgGuid,           // const GUID*
};

struct QvTraceArg {
  QvTraceArgKind kind;
  union {
    std::int64_t s;
    std::uint64_t u;
    const void* p;
  };
};

// The argument list a formatter consumes from: `count` arguments, `next` the first not yet taken.
struct QvTraceArgList {
  const QvTraceArg* items;
  std::uint32_t count;
  std::uint32_t next;
};

}  // extern "C"

namespace QvTraceDetail {

template <typename T>
constexpr QvTraceArg Capture(const T& value) {
  using V = std::remove_cv_t<T>;
  QvTraceArg arg{};
  if constexpr (std::is_same_v<V, std::nullptr_t>) {
    arg.kind = QvTraceArgNull;
    arg.p = nullptr;
  } else if constexpr (std::is_enum_v<V>) {
    return Capture(static_cast<std::underlying_type_t<V>>(value));
  } else if constexpr (std::is_same_v<V, bool>) {
    arg.kind = QvTraceArgUnsigned;
    arg.u = value ? 1u : 0u;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V> && !std::is_same_v<V, char>) {
    arg.kind = QvTraceArgSigned;
    arg.s = value;
  } else if constexpr (std::is_integral_v<V>) {
    // Plain char, the character types and the unsigned integers.
    arg.kind = QvTraceArgUnsigned;
    arg.u = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<V>>(value));
  } else if constexpr (std::is_pointer_v<V>) {
    using P = std::remove_cv_t<std::remove_pointer_t<V>>;
    static_assert(!std::is_function_v<P>, "trace arguments are data pointers");
    arg.p = static_cast<const void*>(value);
    if (value == nullptr) {
      arg.kind = QvTraceArgNull;
    } else if constexpr (std::is_same_v<P, char>) {
      arg.kind = QvTraceArgText;
    } else if constexpr (std::is_same_v<P, STRING>) {
      arg.kind = QvTraceArgAnsiString;
    } else if constexpr (std::is_same_v<P, UNICODE_STRING>) {
      arg.kind = QvTraceArgUnicodeString;
    } else if constexpr (std::is_same_v<P, char16_t>) {
      arg.kind = QvTraceArgWideText;
    } else if constexpr (std::is_same_v<P, GUID>) {
      arg.kind = QvTraceArgGuid;
    } else {
      arg.kind = QvTraceArgPointer;
    }
  } else if constexpr (std::is_array_v<V>) {
    return Capture(static_cast<const std::remove_extent_t<V>*>(value));
  } else {
    static_assert(std::is_pointer_v<V>, "trace arguments are integers, characters, enumerations and pointers");
  }
  return arg;
}

}  // namespace QvTraceDetail

// Holds the captured arguments of one call; `List()` is what the formatter consumes.
template <std::size_t N>
struct QvTraceArgs {
  QvTraceArg items[N == 0 ? 1 : N];

  QvTraceArgList List() const { return QvTraceArgList{items, static_cast<std::uint32_t>(N), 0}; }
};

template <typename... Args>
constexpr QvTraceArgs<sizeof...(Args)> QvCaptureTraceArgs(const Args&... args) {
  return QvTraceArgs<sizeof...(Args)>{{QvTraceDetail::Capture(args)...}};
}
