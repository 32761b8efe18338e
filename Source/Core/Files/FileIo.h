#pragma once
// Files by descriptor: thin status-returning functions over the POSIX calls. Out descriptors are -1
// on failure; any failure without a specific mapping is STATUS_UNSUCCESSFUL.

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

#include <cstddef>
#include <cstdint>

// Access modes.
constexpr std::uint32_t QV_FILE_ACCESS_READ = 1;
constexpr std::uint32_t QV_FILE_ACCESS_WRITE = 2;
constexpr std::uint32_t QV_FILE_ACCESS_READ_WRITE = 3;

// Open flags. 8, 0x10 and 0x200 are accepted and have no effect on this platform.
constexpr std::uint32_t QV_FILE_FLAG_CREATE = 1;
constexpr std::uint32_t QV_FILE_FLAG_TRUNCATE = 2;
constexpr std::uint32_t QV_FILE_FLAG_APPEND = 4;  // the position starts at the end
constexpr std::uint32_t QV_FILE_FLAGS_ACCEPTED = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x200;

// Seek origins.
constexpr std::uint32_t QV_FILE_BEGIN = 0;
constexpr std::uint32_t QV_FILE_CURRENT = 1;
constexpr std::uint32_t QV_FILE_END = 2;

struct _UNIX_ATTRS {
  std::uint32_t Uid;
  std::uint32_t Gid;
  std::uint16_t Mode;
};

NTSTATUS QvOpenFile(const UNICODE_STRING* path, std::uint32_t access, std::uint32_t flags, int* descriptor);
// New files get mode 0660. A missing file (without CREATE) gives STATUS_OBJECT_NAME_NOT_FOUND; TRUNCATE
// without write access gives STATUS_ACCESS_DENIED and touches nothing.
NTSTATUS QvOpenFileAnsi(const char* path, std::uint32_t access, std::uint32_t flags, int* descriptor);
// The size, leaving the position where it was.
NTSTATUS QvGetFileSize(int descriptor, std::uint64_t* size);
NTSTATUS QvGetFilePointer(int descriptor, std::uint64_t* position);
NTSTATUS QvSetFilePointer(int descriptor, std::int64_t offset, std::uint32_t origin);
// One read (retried when a signal interrupts it); count 0 at the end of the file.
NTSTATUS QvReadFile(int descriptor, void* buffer, std::size_t size, std::size_t* count);
// Writes until every byte is written.
NTSTATUS QvWriteFile(int descriptor, const void* data, std::size_t size, std::size_t* count);
NTSTATUS QvCloseFile(int descriptor);
// A missing file gives STATUS_OBJECT_NAME_NOT_FOUND, a path through a non-folder
// STATUS_OBJECT_PATH_NOT_FOUND, any other failure STATUS_UNSUCCESSFUL.
NTSTATUS QvDeleteFile(const UNICODE_STRING* path);
NTSTATUS QvGetFileAttributes(int descriptor, _UNIX_ATTRS* attributes);
// fchown, then fchmod.
NTSTATUS QvSetFileAttributes(int descriptor, const _UNIX_ATTRS* attributes);
// FILETIME values of the path's access, modification and status-change times; each may be null.
NTSTATUS QvGetFileTimes(const UNICODE_STRING* path, std::uint64_t* accessTime, std::uint64_t* modificationTime,
                        std::uint64_t* changeTime);
