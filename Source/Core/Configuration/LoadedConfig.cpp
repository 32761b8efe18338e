#include <cstring>
#include <utility>

#include "Source/Core/Configuration/ConfigurationManager.h"
#include "Source/Core/Memory/Pool.h"

namespace ConfigurationManager {

static_assert(kConfigPoolTag == PoolTag("QVcf"));

void FreeConfigBlob(std::uint8_t* blob) { FreePool(blob, kConfigPoolTag); }

std::uint8_t* LoadedConfig::Detach() {
  size_ = 0;
  return std::exchange(blob_, nullptr);
}

LoadedConfig::LoadedConfig(LoadedConfig&& other) noexcept
    : blob_(std::exchange(other.blob_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LoadedConfig& LoadedConfig::operator=(LoadedConfig&& other) noexcept {
  if (this != &other) {
    Reset();
    blob_ = std::exchange(other.blob_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LoadedConfig::~LoadedConfig() { Reset(); }

void LoadedConfig::Reset() {
  FreeConfigBlob(blob_);
  blob_ = nullptr;
  size_ = 0;
}

NTSTATUS LoadedConfig::Load(std::span<const std::uint8_t> bytes) {
  Reset();
  if (bytes.size() < kConfigMinimumLength) return STATUS_UNSUCCESSFUL;
  const std::uint32_t size = ReadField<std::uint32_t>(bytes.data(), kHeaderSize);
  if (size < kConfigMinimumLength || size > bytes.size()) return STATUS_UNSUCCESSFUL;
  auto* copy = static_cast<std::uint8_t*>(AllocatePool(PagedPool, size, kConfigPoolTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(copy, bytes.data(), size);
  const NTSTATUS status = ValidateAndFixUpConfig(copy, size);
  if (!NT_SUCCESS(status)) {
    FreePool(copy, kConfigPoolTag);
    return status;
  }
  blob_ = copy;
  size_ = size;
  return STATUS_SUCCESS;
}

}  // namespace ConfigurationManager
