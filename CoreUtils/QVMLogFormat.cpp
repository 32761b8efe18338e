#include "CoreUtils/QVMLogFormat.h"

#include "CoreUtils/QVMErrorTexts.h"

#include <arpa/inet.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr std::string_view kMissing = "(missing)";
constexpr std::string_view kInvalid = "(invalid)";
constexpr std::string_view kNull = "(null)";
constexpr int kMaxFieldWidth = 4096;

enum class Length { None, Char, Short, Long, LongLong, LongDouble, IntMax, Size, PtrDiff };

struct Conversion {
  bool leftAlign = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zeroPad = false;
  bool grouping = false;
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  char letter = 0;
};

class ArgumentCursor {
 public:
  explicit ArgumentCursor(std::span<const QVMLogArgument> arguments) : arguments_(arguments) {}
  const QVMLogArgument* Next() { return next_ < arguments_.size() ? &arguments_[next_++] : nullptr; }

 private:
  std::span<const QVMLogArgument> arguments_;
  std::size_t next_ = 0;
};

[[gnu::format(printf, 2, 3)]] void AppendPrintf(std::string& out, const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<std::size_t>(needed) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(needed));
  } else {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data() + start, static_cast<std::size_t>(needed) + 1, format, copy);
    out.resize(start + static_cast<std::size_t>(needed));
  }
  va_end(copy);
}

// Rebuilds the printf spelling of a parsed conversion with an explicit length modifier, so the value
// can be handed to snprintf at a known type. Width and precision are already resolved numbers.
std::string Spelling(const Conversion& c, const char* length, char letter) {
  std::string s = "%";
  if (c.leftAlign) s += '-';
  if (c.plus) s += '+';
  if (c.space) s += ' ';
  if (c.alternate) s += '#';
  if (c.zeroPad) s += '0';
  if (c.grouping) s += '\'';
  if (c.width >= 0) s += std::to_string(c.width);
  if (c.precision >= 0) s += '.' + std::to_string(c.precision);
  s += length;
  s += letter;
  return s;
}

void AppendSpelled(std::string& out, const std::string& spelling, auto value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  AppendPrintf(out, spelling.c_str(), value);
#pragma GCC diagnostic pop
}

void AppendPadded(std::string& out, const Conversion& c, std::string_view text) {
  if (c.precision >= 0 && text.size() > static_cast<std::size_t>(c.precision)) {
    text = text.substr(0, static_cast<std::size_t>(c.precision));
  }
  const std::size_t pad = c.width > 0 && static_cast<std::size_t>(c.width) > text.size()
                              ? static_cast<std::size_t>(c.width) - text.size()
                              : 0;
  if (!c.leftAlign) out.append(pad, ' ');
  out.append(text);
  if (c.leftAlign) out.append(pad, ' ');
}

bool IsInteger(const QVMLogArgument& a) {
  return a.kind == QVMLogArgument::Kind::Signed || a.kind == QVMLogArgument::Kind::Unsigned;
}

unsigned long long RawBits(const QVMLogArgument& a) {
  return a.kind == QVMLogArgument::Kind::Signed ? static_cast<unsigned long long>(a.signedValue) : a.unsignedValue;
}

// The argument as the signed type that the length modifier names, as printf would read it.
long long SignedAt(unsigned long long bits, Length length) {
  switch (length) {
    case Length::Char:
      return static_cast<signed char>(bits);
    case Length::Short:
      return static_cast<short>(bits);
    case Length::None:
      return static_cast<int>(bits);
    case Length::Long:
      return static_cast<long>(bits);
    case Length::IntMax:
      return static_cast<intmax_t>(bits);
    case Length::Size:
      return static_cast<ssize_t>(bits);
    case Length::PtrDiff:
      return static_cast<ptrdiff_t>(bits);
    case Length::LongLong:
    case Length::LongDouble:
      return static_cast<long long>(bits);
  }
  return static_cast<long long>(bits);
}

unsigned long long UnsignedAt(unsigned long long bits, Length length) {
  switch (length) {
    case Length::Char:
      return static_cast<unsigned char>(bits);
    case Length::Short:
      return static_cast<unsigned short>(bits);
    case Length::None:
      return static_cast<unsigned int>(bits);
    case Length::Long:
      return static_cast<unsigned long>(bits);
    case Length::IntMax:
      return static_cast<uintmax_t>(bits);
    case Length::Size:
      return static_cast<size_t>(bits);
    case Length::PtrDiff:
      return static_cast<size_t>(static_cast<ptrdiff_t>(bits));
    case Length::LongLong:
    case Length::LongDouble:
      return bits;
  }
  return bits;
}

std::int32_t Int32Of(const QVMLogArgument& a) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(RawBits(a)));
}

void RenderInteger(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  if (!IsInteger(a)) {
    out += kInvalid;
    return;
  }
  const unsigned long long bits = RawBits(a);
  if (c.letter == 'd' || c.letter == 'i') {
    AppendSpelled(out, Spelling(c, "ll", c.letter), SignedAt(bits, c.length));
  } else {
    AppendSpelled(out, Spelling(c, "ll", c.letter), UnsignedAt(bits, c.length));
  }
}

void RenderFloat(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  long double value;
  switch (a.kind) {
    case QVMLogArgument::Kind::Double:
      value = a.doubleValue;
      break;
    case QVMLogArgument::Kind::LongDouble:
      value = a.longDoubleValue;
      break;
    case QVMLogArgument::Kind::Signed:
      value = static_cast<long double>(a.signedValue);
      break;
    case QVMLogArgument::Kind::Unsigned:
      value = static_cast<long double>(a.unsignedValue);
      break;
    default:
      out += kInvalid;
      return;
  }
  if (c.length == Length::LongDouble) {
    AppendSpelled(out, Spelling(c, "L", c.letter), value);
  } else {
    AppendSpelled(out, Spelling(c, "", c.letter), static_cast<double>(value));
  }
}

void RenderCharacter(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  if (!IsInteger(a)) {
    out += kInvalid;
    return;
  }
  if (c.length == Length::Long) {
    AppendSpelled(out, Spelling(c, "l", 'c'), static_cast<wint_t>(RawBits(a)));
  } else {
    AppendSpelled(out, Spelling(c, "", 'c'), static_cast<int>(static_cast<unsigned char>(RawBits(a))));
  }
}

void RenderString(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  switch (a.kind) {
    case QVMLogArgument::Kind::CString:
      AppendPadded(out, c, a.cString ? std::string_view(a.cString) : kNull);
      return;
    case QVMLogArgument::Kind::String:
      AppendPadded(out, c, std::string_view(a.string.data, a.string.size));
      return;
    case QVMLogArgument::Kind::WideString:
      if (a.wideString == nullptr) {
        AppendPadded(out, c, kNull);
      } else {
        AppendSpelled(out, Spelling(c, "l", 's'), a.wideString);
      }
      return;
    case QVMLogArgument::Kind::Object:
      AppendPadded(out, c, a.object.describe(a.object.object, false));
      return;
    case QVMLogArgument::Kind::Pointer:
      if (a.pointer == nullptr) {
        AppendPadded(out, c, kNull);
        return;
      }
      break;
    default:
      break;
  }
  out += kInvalid;
}

void RenderPointer(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  const void* pointer;
  switch (a.kind) {
    case QVMLogArgument::Kind::Pointer:
      pointer = a.pointer;
      break;
    case QVMLogArgument::Kind::Object:
      pointer = a.object.object;
      break;
    case QVMLogArgument::Kind::CString:
      pointer = a.cString;
      break;
    case QVMLogArgument::Kind::WideString:
      pointer = a.wideString;
      break;
    case QVMLogArgument::Kind::String:
      pointer = a.string.data;
      break;
    case QVMLogArgument::Kind::Signed:
    case QVMLogArgument::Kind::Unsigned:
      pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(RawBits(a)));
      break;
    default:
      out += kInvalid;
      return;
  }
  AppendSpelled(out, Spelling(c, "", 'p'), pointer);
}

// %r: an errno value with the system's text.
void RenderErrno(std::string& out, const QVMLogArgument& a) {
  const int value = Int32Of(a);
  if (auto text = QVMErrnoText(value)) {
    AppendPrintf(out, "[%d: %s]", value, text->c_str());
  } else {
    AppendPrintf(out, "[%d: Unknown error]", value);
  }
}

// %m: an OS status with its message.
void RenderOSStatus(std::string& out, const QVMLogArgument& a) {
  const std::int32_t value = Int32Of(a);
  if (auto text = QVMOSStatusText(value)) {
    AppendPrintf(out, "[%d: %s]", value, text->c_str());
  } else {
    AppendPrintf(out, "[%d: Unknown OSStatus]", value);
  }
}

// %k: a kernel return code in hexadecimal with its text.
void RenderKernReturn(std::string& out, const QVMLogArgument& a) {
  const std::int32_t value = Int32Of(a);
  const auto bits = static_cast<std::uint32_t>(value);
  if (auto text = QVMKernReturnText(value)) {
    AppendPrintf(out, "[0x%X: %s]", bits, text->c_str());
  } else {
    AppendPrintf(out, "[0x%X: Unknown kern_return_t]", bits);
  }
}

// %b: the int's truth; with # the platform's YES/NO spelling, which only looks at the low byte.
void RenderBoolean(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  if (c.alternate) {
    out += (RawBits(a) & 0xFF) != 0 ? "YES" : "NO";
  } else {
    out += Int32Of(a) != 0 ? "true" : "false";
  }
}

void RenderObject(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  switch (a.kind) {
    case QVMLogArgument::Kind::Object:
      out += a.object.describe(a.object.object, c.alternate);
      return;
    case QVMLogArgument::Kind::String:
      out.append(a.string.data, a.string.size);
      return;
    case QVMLogArgument::Kind::CString:
      out += a.cString ? std::string_view(a.cString) : kNull;
      return;
    case QVMLogArgument::Kind::Pointer:
      if (a.pointer == nullptr) {
        out += kNull;
        return;
      }
      break;
    default:
      break;
  }
  out += kInvalid;
}

// %n: a socket address record in the BSD layout (length, family, port, address). Reads only; the
// family byte or the l / L / ll modifiers choose how many bytes of the record are read.
void RenderSocketAddress(std::string& out, const Conversion& c, const QVMLogArgument& a) {
  if (a.kind != QVMLogArgument::Kind::Pointer) {
    out += kInvalid;
    return;
  }
  if (a.pointer == nullptr) {
    out += kNull;
    return;
  }
  const auto* record = static_cast<const std::uint8_t*>(a.pointer);
  bool ipv6;
  if (c.length == Length::Long) {
    ipv6 = false;
  } else if (c.length == Length::LongLong || c.length == Length::LongDouble) {
    ipv6 = true;
  } else if (record[1] == kQVMSockAddrFamilyInet6 || record[1] == kQVMSockAddrFamilyInet6Linux) {
    ipv6 = true;
  } else if (record[1] == kQVMSockAddrFamilyInet) {
    ipv6 = false;
  } else {
    return;
  }
  const unsigned port = (static_cast<unsigned>(record[2]) << 8) | record[3];
  if (ipv6) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, record + 8, text, sizeof text) == nullptr) return;
    AppendPrintf(out, "[%s]:%u", text, port);
  } else {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, record + 4, text, sizeof text) == nullptr) return;
    AppendPrintf(out, "%s:%u", text, port);
  }
}

// %H: a hex dump of (pointer, length), 16 bytes a line unless the width (1-15) says otherwise;
// + prefixes each line with its offset, # adds the printable-character column.
void RenderHexDump(std::string& out, const Conversion& c, const QVMLogArgument& pointerArg,
                   const QVMLogArgument* lengthArg) {
  if (lengthArg == nullptr) {
    out += kMissing;
    return;
  }
  if (!IsInteger(*lengthArg)) {
    out += kInvalid;
    return;
  }
  const std::int32_t length = Int32Of(*lengthArg);
  if (length <= 0) return;
  const std::uint8_t* bytes;
  switch (pointerArg.kind) {
    case QVMLogArgument::Kind::Pointer:
      bytes = static_cast<const std::uint8_t*>(pointerArg.pointer);
      break;
    case QVMLogArgument::Kind::CString:
      bytes = reinterpret_cast<const std::uint8_t*>(pointerArg.cString);
      break;
    default:
      out += kInvalid;
      return;
  }
  if (bytes == nullptr) {
    out += kNull;
    return;
  }
  const std::size_t perLine = c.width >= 1 && c.width <= 15 ? static_cast<std::size_t>(c.width) : 16;
  const auto total = static_cast<std::size_t>(length);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t start = 0; start < total; start += perLine) {
    if (start != 0) out += '\n';
    const std::size_t count = total - start < perLine ? total - start : perLine;
    bool first = true;
    if (c.plus) {
      AppendPrintf(out, "%04zx", start);
      first = false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!first) out += ' ';
      first = false;
      out += kHex[bytes[start + i] >> 4];
      out += kHex[bytes[start + i] & 0xF];
    }
    if (c.alternate) {
      out.append((perLine - count) * 3, ' ');
      out += "  |";
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[start + i];
        out += b < 0x20 || b > 0x7E ? '.' : static_cast<char>(b);
      }
      out.append(perLine - count, ' ');
      out += '|';
    }
  }
}

// Reads a width or precision given as '*' from the arguments.
std::optional<int> StarValue(ArgumentCursor& cursor) {
  const QVMLogArgument* a = cursor.Next();
  if (a == nullptr || !IsInteger(*a)) return std::nullopt;
  return static_cast<int>(SignedAt(RawBits(*a), Length::None));
}

// Parses the conversion that starts after a '%' at `format[pos]`; advances `pos` past it.
bool ParseConversion(std::string_view format, std::size_t& pos, Conversion& c, ArgumentCursor& cursor,
                     bool& argumentsOk) {
  for (; pos < format.size(); ++pos) {
    const char ch = format[pos];
    if (ch == '-')
      c.leftAlign = true;
    else if (ch == '+')
      c.plus = true;
    else if (ch == ' ')
      c.space = true;
    else if (ch == '#')
      c.alternate = true;
    else if (ch == '0')
      c.zeroPad = true;
    else if (ch == '\'')
      c.grouping = true;
    else
      break;
  }
  if (pos < format.size() && format[pos] == '*') {
    ++pos;
    if (auto w = StarValue(cursor)) {
      if (*w < 0) {
        c.leftAlign = true;
        c.width = *w == INT32_MIN ? INT32_MAX : -*w;
      } else {
        c.width = *w;
      }
    } else {
      argumentsOk = false;
    }
  } else {
    int width = 0;
    bool any = false;
    while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
      if (width < 100000) width = width * 10 + (format[pos] - '0');
      any = true;
      ++pos;
    }
    if (any) c.width = width;
  }
  if (pos < format.size() && format[pos] == '.') {
    ++pos;
    if (pos < format.size() && format[pos] == '*') {
      ++pos;
      if (auto p = StarValue(cursor)) {
        c.precision = *p < 0 ? -1 : *p;
      } else {
        argumentsOk = false;
      }
    } else {
      int precision = 0;
      while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
        if (precision < 100000) precision = precision * 10 + (format[pos] - '0');
        ++pos;
      }
      c.precision = precision;
    }
  }
  if (pos < format.size()) {
    switch (format[pos]) {
      case 'h':
        ++pos;
        if (pos < format.size() && format[pos] == 'h') {
          ++pos;
          c.length = Length::Char;
        } else {
          c.length = Length::Short;
        }
        break;
      case 'l':
        ++pos;
        if (pos < format.size() && format[pos] == 'l') {
          ++pos;
          c.length = Length::LongLong;
        } else {
          c.length = Length::Long;
        }
        break;
      case 'q':
        ++pos;
        c.length = Length::LongLong;
        break;
      case 'L':
        ++pos;
        c.length = Length::LongDouble;
        break;
      case 'j':
        ++pos;
        c.length = Length::IntMax;
        break;
      case 'z':
        ++pos;
        c.length = Length::Size;
        break;
      case 't':
        ++pos;
        c.length = Length::PtrDiff;
        break;
      default:
        break;
    }
  }
  if (pos >= format.size()) return false;
  c.letter = format[pos++];
  return true;
}

}  // namespace

std::string QVMFormatLogMessage(std::string_view format, std::span<const QVMLogArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  ArgumentCursor cursor(arguments);
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, percent - pos));
    pos = percent + 1;
    Conversion c;
    bool argumentsOk = true;
    if (!ParseConversion(format, pos, c, cursor, argumentsOk)) {
      out.append(format.substr(percent));  // a format that ends inside a conversion
      break;
    }
    if (c.letter == '%') {
      out += '%';
      continue;
    }
    // A width or precision taken from an argument could ask for gigabytes of padding or digits.
    if (c.width > kMaxFieldWidth) c.width = kMaxFieldWidth;
    if (c.precision > kMaxFieldWidth && c.letter != 's') c.precision = kMaxFieldWidth;
    static constexpr std::string_view kKnown = "diouxXcspfFeEgGaA@rmkbnwH";
    if (kKnown.find(c.letter) == std::string_view::npos) {
      out.append(format.substr(percent, pos - percent));
      continue;
    }
    const QVMLogArgument* a = cursor.Next();
    if (!argumentsOk || a == nullptr) {
      out += kMissing;
      continue;
    }
    switch (c.letter) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        RenderInteger(out, c, *a);
        break;
      case 'c':
        RenderCharacter(out, c, *a);
        break;
      case 's':
        RenderString(out, c, *a);
        break;
      case 'p':
        RenderPointer(out, c, *a);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        RenderFloat(out, c, *a);
        break;
      case '@':
        RenderObject(out, c, *a);
        break;
      case 'r':
      case 'm':
      case 'k':
      case 'b':
      case 'w':
        if (!IsInteger(*a)) {
          out += kInvalid;
        } else if (c.letter == 'r') {
          RenderErrno(out, *a);
        } else if (c.letter == 'm') {
          RenderOSStatus(out, *a);
        } else if (c.letter == 'k') {
          RenderKernReturn(out, *a);
        } else if (c.letter == 'b') {
          RenderBoolean(out, c, *a);
        } else {
          AppendPrintf(out, "[NTSTATUS=0x%08X]", static_cast<std::uint32_t>(Int32Of(*a)));
        }
        break;
      case 'n':
        RenderSocketAddress(out, c, *a);
        break;
      case 'H':
        RenderHexDump(out, c, *a, cursor.Next());
        break;
      default:
        break;
    }
  }
  return out;
}
