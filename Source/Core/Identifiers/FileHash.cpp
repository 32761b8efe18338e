#include "Source/Core/Identifiers/FileHash.h"

#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Identifiers/PlainHash.h"
#include "Source/Core/Memory/Pool.h"

#include <cstring>
#include <new>

namespace Utils {
namespace {

constexpr std::uint32_t kReadTag = PoolTag("QVfh");

struct ReadBuffer {
  void* block = AllocatePool(PagedPool, QV_FILE_HASH_READ_SIZE, kReadTag);
  ~ReadBuffer() { FreePool(block, kReadTag); }
};

}  // namespace

NTSTATUS FileHash::Create(FileHash** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = new (std::nothrow) FileHash();
  return *out == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS FileHash::QueryInterface(std::uint32_t interfaceId, void** out) {
  static constexpr std::uint32_t kAnswered[] = {IID_IComponent, IID_IFileHash};
  return AnswerInterface(interfaceId, kAnswered, out);
}

NTSTATUS FileHash::CalculateFileHash(int descriptor, const std::uint8_t* selectors, std::uint8_t* const* digests,
                                     std::uint16_t* const* lengths) {
  if (selectors == nullptr) return STATUS_INVALID_PARAMETER_2;
  bool any = false;
  for (int i = 0; i < QV_FILE_HASH_SLOTS; ++i) {
    if (selectors[i] == 0) continue;
    any = true;
    if (digests == nullptr || digests[i] == nullptr) return STATUS_INVALID_PARAMETER_3;
    if (lengths == nullptr || lengths[i] == nullptr) return STATUS_INVALID_PARAMETER_4;
  }

  static constexpr std::uint32_t kAlgorithm[QV_FILE_HASH_SLOTS] = {QvHashAlgorithmSha256, QvHashAlgorithmSha1,
                                                                   QvHashAlgorithmMd5};
  Crypto::PlainHash hashes[QV_FILE_HASH_SLOTS];
  if (selectors[QV_FILE_HASH_MD5] != 0) {
    NTSTATUS status = hashes[QV_FILE_HASH_MD5].Initialize(QvHashAlgorithmMd5);
    if (!NT_SUCCESS(status)) return status;
  }
  if (selectors[QV_FILE_HASH_SHA1] != 0) return STATUS_INVALID_PARAMETER;
  if (selectors[QV_FILE_HASH_SHA256] != 0) {
    NTSTATUS status = hashes[QV_FILE_HASH_SHA256].Initialize(QvHashAlgorithmSha256);
    if (!NT_SUCCESS(status)) return status;
  }
  if (!any) return STATUS_NOT_IMPLEMENTED;

  ReadBuffer buffer;
  if (buffer.block == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  for (;;) {
    std::size_t count = 0;
    NTSTATUS status = QvReadFile(descriptor, buffer.block, QV_FILE_HASH_READ_SIZE, &count);
    if (!NT_SUCCESS(status)) return status;
    for (int i = 0; i < QV_FILE_HASH_SLOTS; ++i) {
      if (selectors[i] == 0) continue;
      status = hashes[i].Update(buffer.block, count);
      if (!NT_SUCCESS(status)) return status;
    }
    if (count < QV_FILE_HASH_READ_SIZE) break;
  }
  for (int i = 0; i < QV_FILE_HASH_SLOTS; ++i) {
    if (selectors[i] == 0) continue;
    NTSTATUS status = hashes[i].FinalizeInto(digests[i]);
    if (!NT_SUCCESS(status)) return status;
    *lengths[i] = static_cast<std::uint16_t>(Crypto::QvHashSize(kAlgorithm[i]));
  }
  return STATUS_SUCCESS;
}

NTSTATUS FileHash::CalculateFileHashByPath(const UNICODE_STRING* path, const std::uint8_t* selectors,
                                           std::uint8_t* const* digests, std::uint16_t* const* lengths) {
  int descriptor = -1;
  NTSTATUS status = QvOpenFile(path, QV_FILE_ACCESS_READ, 0, &descriptor);
  if (!NT_SUCCESS(status)) return status;
  status = CalculateFileHash(descriptor, selectors, digests, lengths);
  QvCloseFile(descriptor);
  return status;
}

}  // namespace Utils
