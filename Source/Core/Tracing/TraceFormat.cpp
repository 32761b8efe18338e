// The trace formatter: ordinary characters are copied, each '%' is matched against the extension
// tokens in table order, and anything else is one standard conversion handed to snprintf with a
// value of the type its length modifier names.

#include <string.h>
#include <sys/types.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Source/Core/Identifiers/Guid.h"
#include "Source/Core/Tracing/Trace.h"

namespace {

// What a writer works on: its output room, the format cursor just past its token (which it may move
// past characters it consumes), the token's start (for writing the conversion as text) and the list.
struct Conversion {
  char* out;
  std::uint64_t room;  // >= 2
  const char* start;   // the '%' of this conversion
  const char** cursor;
  QvTraceArgList* args;
};

using Writer = std::uint64_t (*)(Conversion& c);

std::uint64_t Emit(char* out, std::uint64_t room, const char* text, std::uint64_t length) {
  if (room == 0) return 0;
  const std::uint64_t n = length < room - 1 ? length : room - 1;
  if (n != 0) std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

// snprintf clipped to the room: the characters it wrote.
template <typename... Values>
std::uint64_t EmitF(char* out, std::uint64_t room, const char* format, Values... values) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  const int n = std::snprintf(out, room, format, values...);
#pragma GCC diagnostic pop
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<std::uint64_t>(n) < room ? static_cast<std::uint64_t>(n) : room - 1;
}

// The conversion's own text, from its '%' to the cursor.
std::uint64_t WriteAsText(Conversion& c) {
  return Emit(c.out, c.room, c.start, static_cast<std::uint64_t>(*c.cursor - c.start));
}

std::uint64_t WriteNull(Conversion& c) { return c.room >= 8 ? Emit(c.out, c.room, "(null)", 6) : 0; }

const QvTraceArg* Take(QvTraceArgList* args) {
  if (args->next >= args->count) return nullptr;
  return &args->items[args->next++];
}

bool IsInteger(const QvTraceArg* arg) {
  return arg != nullptr && (arg->kind == QvTraceArgSigned || arg->kind == QvTraceArgUnsigned);
}

// The argument if it is a pointer of `kind`, or null (QvTraceArgNull); `ok` is false when the
// argument is missing or of another kind.
const void* TakePointer(Conversion& c, QvTraceArgKind kind, bool* ok) {
  const QvTraceArg* arg = Take(c.args);
  *ok = arg != nullptr && (arg->kind == kind || arg->kind == QvTraceArgNull);
  return *ok ? arg->p : nullptr;
}

// Low byte of each UTF-16 unit, up to `units` or the room.
std::uint64_t EmitLowBytes(char* out, std::uint64_t room, const char16_t* units, std::uint64_t count) {
  std::uint64_t n = 0;
  while (n < count && n + 1 < room) {
    out[n] = static_cast<char>(units[n] & 0xFF);
    ++n;
  }
  out[n] = '\0';
  return n;
}

std::uint64_t QvWritePercent(Conversion& c) { return Emit(c.out, c.room, "%", 1); }

std::uint64_t QvWriteAnsi(Conversion& c) {
  bool ok = false;
  const auto* string = static_cast<const STRING*>(TakePointer(c, QvTraceArgAnsiString, &ok));
  if (!ok) return WriteAsText(c);
  if (string == nullptr || (string->Buffer == nullptr && string->Length != 0)) return WriteNull(c);
  // "%.*s": at most Length bytes, ending early at a zero byte.
  const std::uint64_t length = string->Buffer == nullptr ? 0 : strnlen(string->Buffer, string->Length);
  return Emit(c.out, c.room, string->Buffer, length);
}

std::uint64_t QvWriteUnicode(Conversion& c) {
  bool ok = false;
  const auto* string = static_cast<const UNICODE_STRING*>(TakePointer(c, QvTraceArgUnicodeString, &ok));
  if (!ok) return WriteAsText(c);
  if (string == nullptr || (string->Buffer == nullptr && string->Length != 0)) return WriteNull(c);
  return EmitLowBytes(c.out, c.room, string->Buffer, string->Length / 2u);
}

std::uint64_t QvWriteWideChar(Conversion& c) {
  const QvTraceArg* arg = Take(c.args);
  if (!IsInteger(arg)) return WriteAsText(c);
  return EmitF(c.out, c.room, "%c", static_cast<int>(static_cast<std::uint32_t>(arg->u)));
}

std::uint64_t QvWriteWideString(Conversion& c) {
  bool ok = false;
  const auto* text = static_cast<const char16_t*>(TakePointer(c, QvTraceArgWideText, &ok));
  if (!ok) return WriteAsText(c);
  if (text == nullptr) return WriteNull(c);
  std::uint64_t n = 0;
  while (text[n] != u'\0' && n + 1 < c.room) {
    c.out[n] = static_cast<char>(text[n] & 0xFF);
    ++n;
  }
  c.out[n] = '\0';
  return n;
}

bool IsIntegerLetter(char letter) { return letter != '\0' && std::strchr("diouxX", letter) != nullptr; }

// "%I32<c>" and "%I64<c>": the next character is the conversion letter and is consumed. Only the
// integer letters format; anything else writes the conversion as text (a zero is never consumed).
std::uint64_t WriteSizedInteger(Conversion& c, bool wide) {
  const QvTraceArg* arg = Take(c.args);
  const char letter = **c.cursor;
  if (letter != '\0') ++*c.cursor;
  if (!IsInteger(arg) || !IsIntegerLetter(letter)) return WriteAsText(c);
  const bool isSigned = letter == 'd' || letter == 'i';
  if (wide) {
    const char format[] = {'%', 'l', 'l', letter, '\0'};
    return isSigned ? EmitF(c.out, c.room, format, static_cast<long long>(arg->u))
                    : EmitF(c.out, c.room, format, static_cast<unsigned long long>(arg->u));
  }
  const char format[] = {'%', letter, '\0'};
  return isSigned ? EmitF(c.out, c.room, format, static_cast<int>(static_cast<std::uint32_t>(arg->u)))
                  : EmitF(c.out, c.room, format, static_cast<unsigned>(arg->u));
}

std::uint64_t QvWriteInt32(Conversion& c) { return WriteSizedInteger(c, false); }
std::uint64_t QvWriteInt64(Conversion& c) { return WriteSizedInteger(c, true); }

std::uint64_t QvWriteInt(Conversion& c) {
  const QvTraceArg* arg = Take(c.args);
  if (!IsInteger(arg)) return WriteAsText(c);
  return EmitF(c.out, c.room, "%d", static_cast<int>(static_cast<std::uint32_t>(arg->u)));
}

std::uint64_t QvWriteGUID(Conversion& c) {
  bool ok = false;
  const auto* guid = static_cast<const GUID*>(TakePointer(c, QvTraceArgGuid, &ok));
  if (!ok) return WriteAsText(c);
  if (guid == nullptr) return WriteNull(c);
  char16_t storage[39] = {};
  UNICODE_STRING text{0, sizeof storage, storage};
  if (!NT_SUCCESS(TranslateGuidToUnicodeString(guid, &text))) return WriteAsText(c);
  return EmitLowBytes(c.out, c.room, text.Buffer, text.Length / 2u);
}

std::uint64_t QvWriteStatus(Conversion& c) {
  const QvTraceArg* arg = Take(c.args);
  if (!IsInteger(arg)) return WriteAsText(c);
  return EmitF(c.out, c.room, "STATUS=0x%08X", static_cast<unsigned>(arg->u));
}

std::uint64_t QvWriteTimestamp(Conversion& c) {
  const QvTraceArg* arg = Take(c.args);
  if (!IsInteger(arg)) return WriteAsText(c);
  return EmitF(c.out, c.room, "Time: %lx", static_cast<unsigned long>(arg->u));
}

// glibc offers the GNU strerror_r (returns the text, which may not be in the buffer) unless the XSI
// one is asked for (returns 0 and fills the buffer); overloads on the result take either.
[[maybe_unused]] const char* ErrnoTextOf(char* result, const char*) { return result != nullptr ? result : ""; }
[[maybe_unused]] const char* ErrnoTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

std::uint64_t QvWriteErrno(Conversion& c) {
  const QvTraceArg* arg = Take(c.args);
  if (!IsInteger(arg)) return WriteAsText(c);
  const int value = static_cast<int>(static_cast<std::uint32_t>(arg->u));
  char buffer[256] = {};
  const char* text = ErrnoTextOf(strerror_r(value, buffer, sizeof buffer), buffer);
  return EmitF(c.out, c.room, "ERRNO=%d (%.255s)", value, text);
}

struct Row {
  std::string_view token;
  Writer writer;
};

constexpr Row kExtensions[] = {
    {"%%", &QvWritePercent},
    {"%Z", &QvWriteAnsi},
    {"%wZ", &QvWriteUnicode},
    {"%lZ", &QvWriteUnicode},
    {"%C", &QvWriteWideChar},
    {"%lc", &QvWriteWideChar},
    {"%wc", &QvWriteWideChar},
    {"%S", &QvWriteWideString},
    {"%ls", &QvWriteWideString},
    {"%ws", &QvWriteWideString},
    {"%I32", &QvWriteInt32},
    {"%I64", &QvWriteInt64},
    {"%I", &QvWriteInt64},
    {"%i", &QvWriteInt},
    {"%!GUID!", &QvWriteGUID},
    {"%!STATUS!", &QvWriteStatus},
    {"%!TIMESTAMP!", &QvWriteTimestamp},
    {"%!ERRNO!", &QvWriteErrno},
};
static_assert(std::size(kExtensions) == 18);

const Row* MatchExtension(const char* at) {
  // Every token starts with '%' (which `at` holds); the character after it rules out most rows.
  for (const Row& row : kExtensions) {
    if (row.token[1] != at[1]) continue;
    if (std::strncmp(at, row.token.data(), row.token.size()) == 0) return &row;
  }
  return nullptr;
}

// A standard conversion, parsed: flags, width, precision, length modifier, letter.
struct Standard {
  bool complete = false;  // a conversion letter was found
  bool star = false;      // '*' width or precision: takes an int the one-argument rule cannot give
  char length[3] = {};    // "", "hh", "h", "l", "ll", "q", "j", "z", "t", "L"
  char letter = '\0';
};

Standard Parse(const char* text) {
  Standard s;
  const char* p = text + 1;
  while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
  auto digits = [&] {
    if (*p == '*') {
      s.star = true;
      ++p;
    }
    while (*p >= '0' && *p <= '9') ++p;
  };
  digits();
  if (*p == '.') {
    ++p;
    digits();
  }
  std::size_t n = 0;
  while (*p != '\0' && std::strchr("hlqjztL", *p) != nullptr && n < 2) s.length[n++] = *p++;
  if (*p != '\0') {
    s.letter = *p;
    s.complete = true;
  }
  return s;
}

bool LengthIs(const Standard& s, const char* length) { return std::strcmp(s.length, length) == 0; }

// Formats an integer conversion with a value of the type its length modifier names.
std::uint64_t EmitInteger(char* out, std::uint64_t room, const char* format, const Standard& s, std::uint64_t bits) {
  const bool isSigned = s.letter == 'd' || s.letter == 'i';
  if (s.length[0] == '\0' || LengthIs(s, "h") || LengthIs(s, "hh") || s.letter == 'c') {
    return isSigned || s.letter == 'c' ? EmitF(out, room, format, static_cast<int>(static_cast<std::uint32_t>(bits)))
                                       : EmitF(out, room, format, static_cast<unsigned>(bits));
  }
  if (LengthIs(s, "l")) {
    return isSigned ? EmitF(out, room, format, static_cast<long>(bits))
                    : EmitF(out, room, format, static_cast<unsigned long>(bits));
  }
  if (LengthIs(s, "ll") || LengthIs(s, "q")) {
    return isSigned ? EmitF(out, room, format, static_cast<long long>(bits))
                    : EmitF(out, room, format, static_cast<unsigned long long>(bits));
  }
  if (LengthIs(s, "j")) {
    return isSigned ? EmitF(out, room, format, static_cast<std::intmax_t>(bits))
                    : EmitF(out, room, format, static_cast<std::uintmax_t>(bits));
  }
  if (LengthIs(s, "z")) {
    return isSigned ? EmitF(out, room, format, static_cast<ssize_t>(bits))
                    : EmitF(out, room, format, static_cast<std::size_t>(bits));
  }
  return isSigned ? EmitF(out, room, format, static_cast<std::ptrdiff_t>(bits))
                  : EmitF(out, room, format, static_cast<std::size_t>(bits));
}

bool IntegerLength(const Standard& s) {
  return s.length[0] == '\0' || LengthIs(s, "hh") || LengthIs(s, "h") || LengthIs(s, "l") || LengthIs(s, "ll") ||
         LengthIs(s, "q") || LengthIs(s, "j") || LengthIs(s, "z") || LengthIs(s, "t");
}

// A conversion that matches no token: the '%' and what follows up to a zero, a blank or the next
// '%' (at most 18 characters) is one snprintf format for one argument.
std::uint64_t WriteStandard(char* out, std::uint64_t room, const char** cursor, QvTraceArgList* args) {
  constexpr std::size_t kMaxFormat = 18;
  char format[kMaxFormat + 1] = {};
  const char* from = *cursor;
  std::size_t n = 0;
  format[n++] = *from;
  while (n < kMaxFormat && from[n] != '\0' && from[n] != ' ' && from[n] != '%') {
    format[n] = from[n];
    ++n;
  }
  format[n] = '\0';
  *cursor = from + n;
  const std::uint64_t asText = Emit(out, room, format, n);

  const Standard s = Parse(format);
  if (!s.complete) {
    return asText;  // no conversion letter: nothing to format, no argument taken
  }
  const QvTraceArg* arg = Take(args);
  if (s.star || arg == nullptr) return asText;
  if (std::strchr("diouxXc", s.letter) != nullptr) {
    if (!IsInteger(arg) || !IntegerLength(s) || (s.letter == 'c' && s.length[0] != '\0')) return asText;
    if (n == 2 && (s.letter == 'd' || s.letter == 'i' || s.letter == 'u' || s.letter == 'x')) {
      // The plain conversions without snprintf's set-up.
      char digits[16];
      const auto value = static_cast<std::uint32_t>(arg->u);
      const int base = s.letter == 'x' ? 16 : 10;
      const auto done = s.letter == 'd' || s.letter == 'i'
                            ? std::to_chars(digits, digits + sizeof digits, static_cast<std::int32_t>(value))
                            : std::to_chars(digits, digits + sizeof digits, value, base);
      return Emit(out, room, digits, static_cast<std::uint64_t>(done.ptr - digits));
    }
    return EmitInteger(out, room, format, s, arg->u);
  }
  if (s.letter == 'p') {
    if (arg->kind == QvTraceArgSigned || arg->kind == QvTraceArgUnsigned || s.length[0] != '\0') return asText;
    return EmitF(out, room, format, arg->p);
  }
  if (s.letter == 's') {
    if (s.length[0] != '\0') return asText;
    if (arg->kind == QvTraceArgNull) return EmitF(out, room, format, "(null)");
    if (arg->kind != QvTraceArgText) return asText;
    if (n == 2) {
      const auto* text = static_cast<const char*>(arg->p);
      return Emit(out, room, text, strnlen(text, room - 1));
    }
    return EmitF(out, room, format, static_cast<const char*>(arg->p));
  }
  // Floating conversions, %n, %m and anything unknown are not formatted.
  return asText;
}

}  // namespace

extern "C" std::uint64_t QvTracePrintImpl(char* buffer, std::uint64_t size, const char* format,
                                          QvTraceArgList* arguments) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (format == nullptr) return 0;
  QvTraceArgList none{nullptr, 0, 0};
  QvTraceArgList* args = arguments != nullptr ? arguments : &none;
  std::uint64_t used = 0;
  const char* cursor = format;
  while (size - used >= 2 && *cursor != '\0') {
    if (*cursor != '%') {
      buffer[used++] = *cursor++;
      continue;
    }
    char* out = buffer + used;
    const std::uint64_t room = size - used;
    if (const Row* row = MatchExtension(cursor)) {
      const char* start = cursor;
      cursor += row->token.size();
      Conversion c{out, room, start, &cursor, args};
      used += row->writer(c);
    } else {
      used += WriteStandard(out, room, &cursor, args);
    }
  }
  buffer[used] = '\0';
  return used;
}
