#include "Source/Core/Strings/WideChar.h"

std::size_t wcslen(const char16_t* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

std::size_t wcsnlen(const char16_t* text, std::size_t maximum) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (n < maximum && text[n] != u'\0') ++n;
  return n;
}

const char16_t* wcschr(const char16_t* text, char16_t unit) {
  if (text == nullptr) return nullptr;
  for (;; ++text) {
    if (*text == unit) return text;
    if (*text == u'\0') return nullptr;
  }
}

char16_t* wcschr(char16_t* text, char16_t unit) {
  return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(text), unit));
}

int wcscmp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == u'\0') return 0;
  }
}

extern "C" {
std::size_t __wrap_wcslen(const char16_t* text) { return wcslen(text); }
std::size_t __wrap_wcsnlen(const char16_t* text, std::size_t maximum) { return wcsnlen(text, maximum); }
const char16_t* __wrap_wcschr(const char16_t* text, char16_t unit) { return wcschr(text, unit); }
int __wrap_wcscmp(const char16_t* a, const char16_t* b) { return wcscmp(a, b); }
}
