#include "Source/Core/Files/CoreLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

void QvCoreLogWithOptions(std::uint64_t options, bool /*async*/, const char* filename, int line, const char* function,
                          const char* format, ...) {
  // Until the logging library is linked in: one synchronous line on standard error. %r (an errno value)
  // is printed as its number, every other conversion as printf prints it.
  std::string converted;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      converted += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'r') {
      converted += "errno %d";
      ++p;
    } else {
      converted += *p;
    }
  }
  char message[1024];
  va_list arguments;
  va_start(arguments, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(message, sizeof message, converted.c_str(), arguments);
#pragma GCC diagnostic pop
  va_end(arguments);
  const char* base = std::strrchr(filename, '/');
  std::fprintf(stderr, "[%s] %s:%d %s: %s\n", (options & QvCoreLogError) != 0 ? "error" : "info",
               base != nullptr ? base + 1 : filename, line, function, message);
}
