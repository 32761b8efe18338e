#pragma once
// A registry started on a file in a fresh temporary folder, and small helpers for names and values.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Root/Root.h"
#include "Source/Core/Registry/Registry.h"
#include "Tests/Source/Core/Files/TempDir.h"

namespace RegistryTest {

using Bytes = std::vector<std::uint8_t>;

// A counted UTF-16 string over its own storage; from narrow text each byte becomes one unit.
class Name {
 public:
  Name(std::u16string text) : text_(std::move(text)) {  // NOLINT: implicit from literals on purpose
    counted_ = {static_cast<std::uint16_t>(text_.size() * 2), static_cast<std::uint16_t>(text_.size() * 2),
                text_.data()};
  }
  Name(const char16_t* text) : Name(std::u16string(text)) {}  // NOLINT
  explicit Name(const std::string& text) : Name(std::u16string(text.begin(), text.end())) {}
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
  const UNICODE_STRING* operator&() const { return &counted_; }
  const UNICODE_STRING* get() const { return &counted_; }

 private:
  std::u16string text_;
  UNICODE_STRING counted_;
};

inline Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline NTSTATUS StartAt(const std::string& path) {
  const Name name(path);
  return QvRegistryInitializeAtPath(&name);
}

inline std::string g_dump;
inline int CaptureDump(const char* format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  g_dump.append(buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  return n;
}

inline std::string Dump() {
  g_dump.clear();
  QvRegistryDebug(&CaptureDump);
  return g_dump;
}

// Writes `value` to attribute `name` of `record`.
inline NTSTATUS Write(void* record, const Name& name, Bytes value) {
  _STM_DATA_DESCRIPTOR d{value.data(), static_cast<std::uint32_t>(value.size()), 0, 0};
  return QvRegistryWriteAttribute(record, &name, &d);
}

// The value of attribute `name`, or nothing when it cannot be read whole.
inline std::optional<Bytes> Read(void* record, const Name& name) {
  Bytes buffer(256);
  _STM_DATA_DESCRIPTOR d{buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0, 0};
  if (QvRegistryReadAttribute(record, &name, &d) != STATUS_SUCCESS || d.Status != STATUS_SUCCESS) return std::nullopt;
  buffer.resize(d.DataLength);
  return buffer;
}

struct RegistryFixture : ::testing::Test {
  TempDir dir;
  std::string path = dir / "Registry.bin";
  void TearDown() override { QvRegistryFinalize(); }
};

}  // namespace RegistryTest
