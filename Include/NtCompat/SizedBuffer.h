#pragma once
// A length and a pointer to that many bytes; when allocated by the runtime, header and data share one
// block.

#include <cstdint>

struct _SIZED_BUFFER {
  std::uint32_t Length;
  std::uint8_t* Buffer;
};
using SIZED_BUFFER = _SIZED_BUFFER;
using PSIZED_BUFFER = _SIZED_BUFFER*;
