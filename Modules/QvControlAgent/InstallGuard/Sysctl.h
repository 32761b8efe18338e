#pragma once
// Reading and writing one sysctl by name: values are read as NUL-terminated text and written as raw
// bytes. Failures are POSIX-domain errors carrying errno.

#include <cstdint>
#include <span>
#include <string>

#include "Modules/QvControlAgent/Framework/Error.h"

namespace QvControlAgent {

struct Sysctl {
  std::string name;

  // The value up to its first NUL (or the whole value when it holds none), as UTF-8 text.
  Result<std::string> get() const;
  // Writes `value` as it is (no NUL appended).
  Result<void> set(std::span<const std::uint8_t> value) const;
};

}  // namespace QvControlAgent
