#pragma once
// Wide-character functions over 16-bit units. The platform's wchar_t is 32 bits wide, so the core
// calls these overloads (and their link-time replacement names) for all of its wide text.

#include <cstddef>

// A null pointer has length 0.
std::size_t wcslen(const char16_t* text);
std::size_t wcsnlen(const char16_t* text, std::size_t maximum);
// The terminating NUL can be searched for.
const char16_t* wcschr(const char16_t* text, char16_t unit);
char16_t* wcschr(char16_t* text, char16_t unit);
// -1, 0 or 1.
int wcscmp(const char16_t* a, const char16_t* b);

extern "C" {
std::size_t __wrap_wcslen(const char16_t* text);
std::size_t __wrap_wcsnlen(const char16_t* text, std::size_t maximum);
const char16_t* __wrap_wcschr(const char16_t* text, char16_t unit);
int __wrap_wcscmp(const char16_t* a, const char16_t* b);
}
