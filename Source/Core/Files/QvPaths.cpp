#include "Source/Core/Files/QvPaths.h"

#include "Source/Core/Files/PathText.h"
#include "Source/Core/Files/PathWalk.h"
#include "Source/Core/Memory/Pool.h"
#include "Source/Core/Strings/StringHelpers.h"
#include "Source/Core/Strings/Utf.h"

#include "Platform/Root/Root.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kMaxAbsolutePathBytes = 0xFFFD;
constexpr std::uint32_t kPathTag = PoolTag("QV04");

std::size_t Units(const UNICODE_STRING* s) { return s == nullptr || s->Buffer == nullptr ? 0 : s->Length / 2u; }

// TRUE when the units hold ".." as a whole path component.
bool HasParentComponent(const UNICODE_STRING* s) {
  std::size_t n = Units(s);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || s->Buffer[i] == u'/') {
      if (i - start == 2 && s->Buffer[start] == u'.' && s->Buffer[start + 1] == u'.') return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

std::string QvBaseDirectory() { return Platform::SystemPath("/Library/QV/"); }

UNICODE_STRING* GetQvAbsolutePath(const UNICODE_STRING* subdirectory, const UNICODE_STRING* name) {
  if (HasParentComponent(subdirectory) || HasParentComponent(name)) return nullptr;
  std::string base = QvBaseDirectory();
  std::size_t baseUnits = 0;
  if (!NT_SUCCESS(QvUtf8ToUtf16(base.data(), base.size(), nullptr, 0, &baseUnits))) return nullptr;
  std::size_t subUnits = Units(subdirectory);
  bool addSlash = subUnits != 0 && subdirectory->Buffer[subUnits - 1] != u'/';
  std::size_t nameUnits = Units(name);
  std::size_t units = baseUnits + subUnits + (addSlash ? 1 : 0) + nameUnits;
  if ((units + 1) * 2 > kMaxAbsolutePathBytes) return nullptr;
  UNICODE_STRING* path = AllocateUnicodeString(units + 1, PagedPool);
  if (path == nullptr) return nullptr;
  char16_t* out = path->Buffer;
  QvUtf8ToUtf16(base.data(), base.size(), out, baseUnits, &baseUnits);
  out += baseUnits;
  if (subUnits != 0) std::memcpy(out, subdirectory->Buffer, subUnits * 2);
  out += subUnits;
  if (addSlash) *out++ = u'/';
  if (nameUnits != 0) std::memcpy(out, name->Buffer, nameUnits * 2);
  out += nameUnits;
  *out = u'\0';
  path->Length = static_cast<std::uint16_t>(units * 2);
  return path;
}

UNICODE_STRING* GetQvAbsolutePathForQvOpenFile(const UNICODE_STRING* subdirectory, const UNICODE_STRING* name) {
  return GetQvAbsolutePath(subdirectory, name);
}

NTSTATUS GetQvNormalizedPath(const UNICODE_STRING* path, UNICODE_STRING** normalized) {
  if (normalized == nullptr) return STATUS_INVALID_PARAMETER;
  *normalized = nullptr;
  Files::Utf8Path text;
  if (!NT_SUCCESS(text.Set(path))) return STATUS_UNSUCCESSFUL;
  // The path often comes from an event about a user's file: it is walked without a user's link, only
  // through the kernel's caches, and the file is only looked at (O_PATH), never opened, so no device's
  // driver runs, no FIFO's writer is released and no stalled file system holds the caller (a bus thread).
  auto entry = PathWalk::OpenEntry(text.c_str());
  if (!entry) return STATUS_UNSUCCESSFUL;
  // The descriptor's link under /proc names the file's canonical path.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", entry->get());
  char target[PATH_MAX];
  ssize_t length = readlink(link, target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return STATUS_UNSUCCESSFUL;
  auto* header = static_cast<UNICODE_STRING*>(AllocatePool(PagedPool, sizeof(UNICODE_STRING), kPathTag));
  if (header == nullptr) return STATUS_MEMORY_NOT_ALLOCATED;
  *header = UNICODE_STRING{0, 0, nullptr};
  if (!NT_SUCCESS(UTF8StringToUnicodeString(header, target, static_cast<std::size_t>(length)))) {
    FreePool(header, kPathTag);
    return STATUS_UNSUCCESSFUL;
  }
  *normalized = header;
  return STATUS_SUCCESS;
}

bool IsQvNormalizedPath(const UNICODE_STRING*) { return false; }

void FreeQvNormalizedPath(UNICODE_STRING* path) {
  if (path == nullptr) return;
  FreePool(path->Buffer, kPathTag);
  FreePool(path, kPathTag);
}
