#pragma once
// Loading of configuration blobs: validation and relocation in place, and the relocated copy that every
// load works on (the embedded bytes are never changed, and a relocated blob cannot be relocated again).

#include <cstdint>
#include <span>

#include "NtCompat/Status.h"
#include "Source/Core/Configuration/ConfigReader.h"

namespace ConfigurationManager {

// Pool tag of every configuration blob the core keeps.
inline constexpr std::uint32_t kConfigPoolTag = 0x66635651;  // "QVcf"

// Frees a blob handed out by LoadedConfig::Detach; null is ignored.
void FreeConfigBlob(std::uint8_t* blob);

// Validates the blob of `length` bytes and relocates it in place. Beyond the chain walk, every record
// and every array a link points to must lie inside the blob, every link a record uses must belong to
// the chain, counts must agree, routed event types and event entries must be strictly ascending, every
// receiver, program and slot index must lie within its table, instructions must be known operations,
// and programs that run programs must nest at most kMaxProgramNesting deep and never in a cycle.
// Failure: STATUS_UNSUCCESSFUL (the blob may be partly relocated), STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS ValidateAndFixUpConfig(void* blob, std::uint64_t length);

// The deepest nesting of programs that a route can open (1 for a route whose programs run no program;
// 0 for a route without programs). Valid only on a validated blob.
std::uint32_t RouteNestingDepth(const ConfigReader& reader, const RootRecord& root, std::uint32_t routeIndex);

// A relocated copy of a configuration blob in a pool block of its own.
class LoadedConfig {
 public:
  LoadedConfig() = default;
  LoadedConfig(const LoadedConfig&) = delete;
  LoadedConfig& operator=(const LoadedConfig&) = delete;
  LoadedConfig(LoadedConfig&& other) noexcept;
  LoadedConfig& operator=(LoadedConfig&& other) noexcept;
  ~LoadedConfig();

  // Copies `bytes` (the header's size of them) into a new block and validates and relocates the copy.
  // STATUS_UNSUCCESSFUL for a blob that fails validation, STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS Load(std::span<const std::uint8_t> bytes);

  bool Loaded() const { return blob_ != nullptr; }
  // Hands the relocated block to the caller (freed with FreeConfigBlob) and leaves this object empty.
  std::uint8_t* Detach();
  ConfigReader Reader() const { return ConfigReader(blob_, size_); }
  const std::uint8_t* Data() const { return blob_; }
  std::uint64_t Size() const { return size_; }

 private:
  void Reset();

  std::uint8_t* blob_ = nullptr;
  std::uint64_t size_ = 0;
};

// The embedded default configuration "Zero", as compiled into the program.
std::span<const std::uint8_t> EmbeddedConfigZero();

}  // namespace ConfigurationManager
