#include "Source/Core/Identifiers/PlainHash.h"

#include "Source/Core/Memory/SizedBufferAlloc.h"

#include <openssl/evp.h>

namespace Crypto {
namespace {

const EVP_MD* Digest(std::uint32_t algorithm) {
  switch (algorithm) {
    case QvHashAlgorithmMd5:
      return EVP_md5();
    case QvHashAlgorithmSha1:
      return EVP_sha1();
    case QvHashAlgorithmSha256:
      return EVP_sha256();
    default:
      return nullptr;
  }
}

}  // namespace

std::uint32_t QvHashSize(std::uint32_t algorithm) {
  switch (algorithm) {
    case QvHashAlgorithmMd5:
      return 16;
    case QvHashAlgorithmSha1:
      return 20;
    case QvHashAlgorithmSha256:
      return 32;
    default:
      return 0;
  }
}

PlainHash::~PlainHash() { EVP_MD_CTX_free(context_); }

NTSTATUS PlainHash::Initialize(std::uint32_t algorithm) {
  std::uint32_t selected = algorithm_ != QvHashAlgorithmNone ? algorithm_ : algorithm;
  const EVP_MD* md = Digest(selected);
  if (md == nullptr) return STATUS_UNSUCCESSFUL;
  if (context_ == nullptr) context_ = EVP_MD_CTX_new();
  if (context_ == nullptr || EVP_DigestInit_ex(context_, md, nullptr) != 1) {
    if (algorithm_ == QvHashAlgorithmNone) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  algorithm_ = selected;
  return STATUS_SUCCESS;
}

NTSTATUS PlainHash::GetHashSize(std::uint32_t* size) const {
  if (algorithm_ == QvHashAlgorithmNone) return STATUS_UNSUCCESSFUL;
  if (size == nullptr) return STATUS_INVALID_PARAMETER;
  *size = QvHashSize(algorithm_);
  return STATUS_SUCCESS;
}

NTSTATUS PlainHash::Update(const void* data, std::size_t length) {
  if (algorithm_ == QvHashAlgorithmNone) return STATUS_UNSUCCESSFUL;
  if (length == 0) return STATUS_SUCCESS;
  if (data == nullptr) return STATUS_INVALID_PARAMETER;
  return EVP_DigestUpdate(context_, data, length) == 1 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PlainHash::Update(const _SIZED_BUFFER* buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return Update(buffer->Buffer, buffer->Length);
}

NTSTATUS PlainHash::FinalizeInto(std::uint8_t* digest) {
  if (algorithm_ == QvHashAlgorithmNone) return STATUS_UNSUCCESSFUL;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != QvHashSize(algorithm_)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PlainHash::Finalize(_SIZED_BUFFER** digest) {
  if (algorithm_ == QvHashAlgorithmNone) return STATUS_UNSUCCESSFUL;
  if (digest == nullptr) return STATUS_INVALID_PARAMETER;
  _SIZED_BUFFER* result = AllocateSizedBuffer(QvHashSize(algorithm_), PagedPool);
  if (result == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = FinalizeInto(result->Buffer);
  if (!NT_SUCCESS(status)) {
    FreePool(result);
    return status;
  }
  *digest = result;
  return STATUS_SUCCESS;
}

NTSTATUS PlainHash::CalculateHash(const _SIZED_BUFFER* buffer, _SIZED_BUFFER** digest) {
  NTSTATUS status = Update(buffer);
  if (!NT_SUCCESS(status)) return status;
  return Finalize(digest);
}

}  // namespace Crypto
