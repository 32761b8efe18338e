#include "Source/Engine/Update/ManifestFile.h"

#include "Source/Core/Files/QvPaths.h"
#include "Source/Engine/Update/ManifestFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace Actors::Update {
namespace {

NTSTATUS ReadAll(int fd, std::size_t size, std::vector<std::uint8_t>* bytes) {
  bytes->assign(size, 0);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes->data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return STATUS_UNSUCCESSFUL;  // an error, or the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReadOpened(int fd, std::uint32_t version, std::vector<std::uint8_t>* image) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_OBJECT_NAME_NOT_FOUND;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kMinManifestFileSize || size > kMaxManifestFileSize) return STATUS_QV_NOT_A_MANIFEST;
  std::vector<std::uint8_t> bytes;
  NTSTATUS status = ReadAll(fd, static_cast<std::size_t>(size), &bytes);
  if (!NT_SUCCESS(status)) return status;
  if (version == 1) {
    status = ValidateManifestV1(bytes);
    if (NT_SUCCESS(status)) *image = std::move(bytes);
    return status;
  }
  if (NT_SUCCESS(ValidateManifestV2(bytes))) {
    *image = std::move(bytes);
    return STATUS_SUCCESS;
  }
  return ConvertManifestV1ToV2(bytes, image);
}

}  // namespace

bool IsPlainManifestName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

NTSTATUS ReadManifestFromFile(std::string_view name, std::uint32_t version, std::vector<std::uint8_t>* image) {
  if (version != 1 && version != 2) return STATUS_INVALID_PARAMETER;
  if (!IsPlainManifestName(name)) return STATUS_OBJECT_NAME_INVALID;
  const std::string path = QvBaseDirectory() + std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::vector<std::uint8_t> read;
  const NTSTATUS status = ReadOpened(fd, version, &read);
  ::close(fd);
  ::unlink(path.c_str());
  if (NT_SUCCESS(status)) *image = std::move(read);
  return status;
}

}  // namespace Actors::Update
