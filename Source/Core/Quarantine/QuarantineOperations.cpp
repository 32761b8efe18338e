#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "Source/Core/Files/Directory.h"
#include "Source/Core/Files/FileIo.h"
#include "Source/Core/Quarantine/QuarantineDeletion.h"
#include "Source/Core/Quarantine/QuarantineFiles.h"
#include "Source/Core/Quarantine/QuarantineFormat.h"
#include "Source/Core/Quarantine/QuarantineRoom.h"
#include "Source/Core/Quarantine/QuarantineStore.h"
#include "Source/Core/Quarantine/QuarantineVolumes.h"
#include "Source/Core/Strings/UnicodeString.h"
#include "Source/Core/Strings/Utf.h"

namespace {

using namespace QuarantineDetail;
using QuarantineFiles::Fd;

constexpr mode_t kFileMode = 0660;

// The folder and names of a record's two files.
struct RecordFiles {
  std::string folder;
  std::string data;
  std::string metadata;
};

NTSTATUS FilesOf(const QUARANTINE_INFO* info, RecordFiles* out) {
  std::string path;
  NTSTATUS status = QuarantineFiles::Utf8(&info->DataFilePath, &path);
  if (!NT_SUCCESS(status)) return status;
  if (!QuarantineFiles::SplitPath(path, &out->folder, &out->data)) return STATUS_OBJECT_NAME_INVALID;
  try {
    out->metadata = out->data + ".qvq";
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ReadMetadataAt(int folder, const char* name, QUARANTINE_METADATA* parsed, std::uint8_t* bytes,
                        std::size_t* size) {
  // Non-blocking so that a FIFO planted in the folder cannot stall the listing; only regular files count.
  Fd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return QuarantineFiles::StatusOf(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_QV_END_OF_FILE;
  std::size_t done = 0;
  while (done < kQuarantineMaxMetadataSize) {
    const ssize_t n = read(fd.get(), bytes + done, kQuarantineMaxMetadataSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return STATUS_UNSUCCESSFUL;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *size = done;
  return ParseQuarantineMetadata(bytes, done, parsed);
}

// A record from a parsed metadata file whose data file path is `dataPath`.
QUARANTINE_INFO* RecordOf(const QUARANTINE_METADATA& parsed, const char16_t* dataPath, std::size_t dataChars) {
  char16_t path[kQuarantineMaxPathBytes / 2];
  const std::size_t chars = parsed.PathLength / 2;
  for (std::size_t i = 0; i < chars; ++i) {
    path[i] = static_cast<char16_t>(parsed.Path[2 * i] | parsed.Path[2 * i + 1] << 8);
  }
  QUARANTINE_INFO* info = BuildQuarantineInfoWithDataPath(dataPath, dataChars, path, chars, parsed.Hash,
                                                          parsed.AttributeLength, parsed.Attributes);
  if (info == nullptr) return nullptr;
  info->State = parsed.State;
  info->QuarantineTime = parsed.QuarantineTime;
  info->StateTime = parsed.StateTime;
  info->Detail = parsed.Detail;
  info->Status = parsed.Status;
  return info;
}

// Brings `info` up to its metadata file as it stands now, under the store lock: a listing is stale as
// soon as the lock is let go (another action changed the state, a new quarantine of the same file
// replaced the record). False, and `info` untouched, when the file is gone or holds another quarantine
// (another quarantine time, hash or path): nothing may act on it for this record.
bool Refresh(int folder, const RecordFiles& files, QUARANTINE_INFO* info) {
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  std::size_t size = 0;
  QUARANTINE_METADATA parsed;
  if (folder < 0 || !NT_SUCCESS(ReadMetadataAt(folder, files.metadata.c_str(), &parsed, bytes, &size))) return false;
  if (parsed.QuarantineTime != info->QuarantineTime ||
      std::memcmp(parsed.Hash, info->HashBytes, kQuarantineHashLength) != 0 ||
      parsed.PathLength != info->OriginalPath.Length) {
    return false;
  }
  for (std::size_t i = 0; i < parsed.PathLength / 2; ++i) {
    if (static_cast<char16_t>(parsed.Path[2 * i] | parsed.Path[2 * i + 1] << 8) != info->OriginalPath.Buffer[i]) {
      return false;
    }
  }
  info->State = parsed.State;
  info->StateTime = parsed.StateTime;
  info->Detail = parsed.Detail;
  info->Status = parsed.Status;
  return true;
}

// The UTF-16 data path of the metadata file `name` ("....qvq") in `folder` (UTF-16, ending "/").
bool DataPathOf(const UNICODE_STRING* folder, const char* name, char16_t* out, std::size_t capacity,
                std::size_t* chars) {
  const std::size_t length = std::strlen(name);
  if (length <= 4 || std::strcmp(name + length - 4, ".qvq") != 0) return false;
  const std::size_t folderChars = folder->Length / 2;
  if (folderChars > capacity) return false;
  std::memcpy(out, folder->Buffer, folder->Length);
  std::size_t written = 0;
  if (!NT_SUCCESS(QvUtf8ToUtf16(name, length - 4, out + folderChars, capacity - folderChars, &written))) return false;
  *chars = folderChars + written;
  return true;
}

std::atomic<QuarantineStepHook> gStepHook{nullptr};

// The folder of a user's path, walked from "/" following only links that nobody but root can change (a
// user's link anywhere on it: ELOOP, STATUS_UNSUCCESSFUL), and the name in it.
NTSTATUS OpenUserFolder(const UNICODE_STRING* path, Fd* folder, std::string* name) {
  std::string text, folderText;
  NTSTATUS status = QuarantineFiles::Utf8(path, &text);
  if (!NT_SUCCESS(status)) return status;
  if (!QuarantineFiles::SplitPath(text, &folderText, name)) return STATUS_OBJECT_NAME_INVALID;
  folder->reset(QuarantineFiles::OpenUserFolder(folderText));
  return *folder ? STATUS_SUCCESS : QuarantineFiles::StatusOf(errno);
}

// The status of an original that QuarantineFiles::OpenRegularFile did not open: anything but a regular
// file or a link (a folder, a FIFO, a device) is a file the store does not copy.
NTSTATUS NotOpenedStatus(int error) {
  return error == EINVAL || error == EISDIR ? STATUS_INVALID_PARAMETER : QuarantineFiles::StatusOf(error);
}

// The original of a quarantine, opened before the store lock is taken.
struct Original {
  Fd folder;  // walked from "/", following no link a user can change
  std::string name;
  Fd owned;       // the file, when the quarantine opened it itself
  int file = -1;  // the file copied: the caller's descriptor or `owned`
};

// Walks to the original, opens it (unless the caller did) and checks its file system, all before the
// store lock: a component on a file system that stalls (a network or FUSE volume whose server stopped
// answering) holds up this quarantine only, never the listings, releases and deletions that wait for the
// lock. What is found is recorded once the lock is held.
NTSTATUS OpenOriginal(QUARANTINE_GLOBALS* globals, int given, const UNICODE_STRING* path, Original* original,
                      std::uint16_t* detail) {
  *detail = kOriginalNotOpened;
  // Every component of the path is opened following no link a user can change: a folder swapped for
  // such a link would lead to another folder's file of the same name.
  NTSTATUS status = OpenUserFolder(path, &original->folder, &original->name);
  if (!NT_SUCCESS(status)) return status;
  original->file = given;
  if (given < 0) {
    // A caller that left the open to the store waits here for a lease on the original (its holder gives
    // it back, or the kernel takes it away), before the store lock: nobody else waits for this thread.
    Fd leased;
    original->owned.reset(QuarantineFiles::OpenRegularFile(original->folder.get(), original->name, &leased));
    if (!original->owned && leased) original->owned.reset(QuarantineFiles::OpenLeasedFile(std::move(leased)));
    if (!original->owned) return NotOpenedStatus(errno);
    original->file = original->owned.get();
  }
  struct stat st {};
  // Only regular files are copied: a device or FIFO would never end or block the store.
  if (fstat(original->file, &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_INVALID_PARAMETER;
  return FileSafeForQuarantine(globals, original->file, detail);
}

// True when the record under `info`'s names says quarantined: its copy may be the only one left of the
// file, so a new quarantine of the same file replaces it only with another releasable record.
bool RecordReleasable(const QUARANTINE_INFO* info) {
  RecordFiles files;
  if (!NT_SUCCESS(FilesOf(info, &files))) return false;
  Fd folder(QuarantineFiles::OpenFolder(files.folder));
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  std::size_t size = 0;
  QUARANTINE_METADATA parsed;
  return folder && NT_SUCCESS(ReadMetadataAt(folder.get(), files.metadata.c_str(), &parsed, bytes, &size)) &&
         parsed.State == QuarantineStateQuarantined;
}

NTSTATUS Quarantine(QUARANTINE_GLOBALS* globals, int given, const UNICODE_STRING* path, const SIZED_BUFFER* hash,
                    QUARANTINE_INFO** result, std::uint16_t* detail, std::uint32_t attributeLength,
                    const std::uint8_t* attributes) {
  QUARANTINE_INFO* info =
      BuildQuarantineInfo(globals->QuarantineFolder, path, hash->Buffer, attributeLength, attributes);
  if (info == nullptr) {
    *detail = kNoMemory;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS folderStatus = Utils::CreateDirectoryPath(&info->DataFilePath, true);
  Original original;
  std::uint16_t openDetail = 0;
  const NTSTATUS openStatus =
      NT_SUCCESS(folderStatus) ? OpenOriginal(globals, given, path, &original, &openDetail) : folderStatus;
  std::unique_lock store(globals->StoreLock);
  NTSTATUS status = folderStatus;
  *detail = 0;
  const int source = original.file;
  RecordFiles files;
  // A releasable record of the same file is left as it stands until a new copy is proven and stored
  // (the copy it replaces has the same bytes), and stays as it was if this quarantine fails.
  const bool keepRecord = NT_SUCCESS(status) && RecordReleasable(info);
  [&] {
    if (!NT_SUCCESS(status)) {
      *detail = kFolderNotCreated;
      return;
    }
    info->QuarantineTime = QuarantineNow();
    if (!keepRecord &&
        !NT_SUCCESS(status = SetQuarantineState(info, QuarantineStateUnderWay, 0, STATUS_SUCCESS, true))) {
      *detail = kFirstWriteFailed;
      return;
    }
    QuarantineStepReached(QuarantineStep::UnderWayWritten);
    if (!NT_SUCCESS(status = openStatus)) {
      *detail = openDetail;
      return;
    }
    // The size the copy takes and the times it is checked against, as they are now that the store is
    // this quarantine's.
    struct stat st {};
    if (fstat(source, &st) != 0) {
      status = QuarantineFiles::StatusOf(errno);
      *detail = kSizeNotRead;
      return;
    }
    if (!NT_SUCCESS(status = FilesOf(info, &files))) {
      *detail = kDataFileNotCreated;
      return;
    }
    Fd folder(QuarantineFiles::OpenFolder(files.folder));
    if (!folder) {
      status = QuarantineFiles::StatusOf(errno);
      *detail = kDataFileNotCreated;
      return;
    }
    // A copy the folder cannot hold is refused before a byte of it is written: a sparse file costs its
    // owner no space, its copy costs the disk its whole size.
    if (!NT_SUCCESS(status = QuarantineRoomFor(folder.get(), static_cast<std::uint64_t>(st.st_size), detail))) return;
    std::string temporary;
    Fd target(QuarantineFiles::CreateTemporary(folder.get(), kFileMode, &temporary));
    if (!target) {
      status = QuarantineFiles::StatusOf(errno);
      *detail = kDataFileNotCreated;
      return;
    }
    std::uint8_t copied[kQuarantineHashLength];
    // Only the bytes of the size checked: a file grown since has the rest left out, and the look after
    // the copy refuses it.
    if (lseek(source, 0, SEEK_SET) != 0 ||
        !NT_SUCCESS(status = EncodeQuarantineFile(source, static_cast<std::uint64_t>(st.st_size), target.get(), detail,
                                                  copied))) {
      if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
        *detail = kSizeNotRead;
      }
      unlinkat(folder.get(), temporary.c_str(), 0);
      return;
    }
    QuarantineStepReached(QuarantineStep::Copied);
    // Bytes written to the file while it was copied are in no copy: such a file stays where it is.
    struct stat after {};
    if (fstat(source, &after) != 0 || QuarantineFiles::Changed(st, after)) {
      status = STATUS_QV_SHARING_VIOLATION;
      *detail = kSizeNotRead;
      unlinkat(folder.get(), temporary.c_str(), 0);
      return;
    }
    // The file quarantined is the one asked for only when what was copied has its SHA-256: another
    // file (replaced at the path, or reached some other way) stays where it is and nothing is stored.
    if (std::memcmp(copied, hash->Buffer, kQuarantineHashLength) != 0) {
      status = STATUS_QV_HASH_MISMATCH;
      *detail = kCopyHashMismatch;
      unlinkat(folder.get(), temporary.c_str(), 0);
      return;
    }
    // The copy is on the disk before the original goes; an existing good copy is replaced whole.
    if (!NT_SUCCESS(status = QuarantineFiles::CommitTemporary(folder.get(), target.get(), temporary, files.data))) {
      *detail = kChunkNotWritten;
      return;
    }
    QuarantineStepReached(QuarantineStep::DataStored);
    // The record says "quarantined" before the original goes, so that whatever happens from here on
    // (a crash, a full disk, no descriptors left) the file is at its path or releasable.
    if (!NT_SUCCESS(status = SetQuarantineState(info, QuarantineStateQuarantined, kSuccess, STATUS_SUCCESS, true))) {
      *detail = kFinalWriteFailed;
      return;
    }
    QuarantineStepReached(QuarantineStep::RecordStored);
    // Looked at again just before the deletion: bytes written while the copy was stored and recorded
    // are in no copy either.
    if (fstat(source, &after) != 0 || QuarantineFiles::Changed(st, after)) {
      status = STATUS_QV_SHARING_VIOLATION;
      *detail = kSizeNotRead;
      return;
    }
    // A removal killed midway in this folder left its private folder: what that holds comes back first.
    QuarantineFiles::PutBackLeftAside(original.folder.get());
    // Only the file that was copied is deleted, through the folder walked above: one put at the path
    // since it was opened (renamed over it, or linked there) is someone else's and stays, and the copied
    // file counts as gone from there. The original stays open meanwhile, so the deletion only removes
    // its name; the worker makes the last close, which frees the blocks, after the record is written
    // (the record's flush would otherwise wait for the freeing, or discarding, of those blocks).
    if (!NT_SUCCESS(status =
                        QuarantineDeleteFile(globals, original.folder.get(), path, hash->Buffer, source, detail))) {
      return;
    }
    QuarantineStepReached(QuarantineStep::OriginalDeleted);
    // The record is releasable already; a detail other than the one written is recorded if it can be.
    if (*detail != kSuccess) (void)SetQuarantineState(info, QuarantineStateQuarantined, *detail, STATUS_SUCCESS, true);
    QuarantineCloseLater(globals, original.owned.release());
  }();
  if (!NT_SUCCESS(status)) {
    if (!keepRecord) (void)SetQuarantineState(info, QuarantineStateFailed, *detail, status, true);
    FreeQuarantineInfoList(info);
    return status;
  }
  *result = info;
  return STATUS_SUCCESS;
}

NTSTATUS CheckArguments(const UNICODE_STRING* path, const SIZED_BUFFER* hash, QUARANTINE_INFO** info,
                        std::uint16_t* detail, std::uint32_t attributeLength, const std::uint8_t* attributes) {
  if (path == nullptr || hash == nullptr || info == nullptr || detail == nullptr || path->Buffer == nullptr ||
      path->Length == 0 || (path->Length & 1) != 0 || (attributeLength != 0 && attributes == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The record holds a SHA-256: a hash of any other length would be cut or read past.
  if (hash->Buffer == nullptr || hash->Length != kQuarantineHashLength) return STATUS_INVALID_PARAMETER;
  // A longer path could be quarantined but never listed, released or purged again.
  if (path->Length > kQuarantineMaxPathBytes) return STATUS_NAME_TOO_LONG;
  if (attributeLength > kQuarantineMaxAttributeLength) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

void SetResult(NTSTATUS* result, NTSTATUS status) {
  if (!NT_SUCCESS(status)) *result = status;
}

}  // namespace

void SetQuarantineStepHook(QuarantineStepHook hook) { gStepHook.store(hook, std::memory_order_release); }

void QuarantineStepReached(QuarantineStep step) {
  if (const QuarantineStepHook hook = gStepHook.load(std::memory_order_acquire)) hook(step);
}

NTSTATUS SetQuarantineState(QUARANTINE_INFO* info, std::uint32_t state, std::uint16_t detail, NTSTATUS status,
                            bool persist) {
  info->State = state;
  info->Detail = detail;
  info->Status = status;
  info->StateTime = QuarantineNow();
  return persist ? PersistQuarantineInfo(info) : STATUS_SUCCESS;
}

NTSTATUS PersistQuarantineInfo(const QUARANTINE_INFO* info) {
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  std::size_t size = 0;
  NTSTATUS status = SerializeQuarantineMetadata(info, bytes, sizeof bytes, &size);
  if (!NT_SUCCESS(status)) return status;
  RecordFiles files;
  if (!NT_SUCCESS(status = FilesOf(info, &files))) return status;
  Fd folder(QuarantineFiles::OpenFolder(files.folder));
  if (!folder) return QuarantineFiles::StatusOf(errno);
  std::uint16_t unused = 0;
  return QuarantineFiles::ReplaceFile(
      folder.get(), files.metadata, kFileMode,
      [&](int fd, std::uint16_t*) {
        std::size_t written = 0;
        return QvWriteFile(fd, bytes, size, &written);
      },
      &unused);
}

NTSTATUS ReadQuarantineInfo(const UNICODE_STRING* path, QUARANTINE_INFO** info) {
  if (path == nullptr || info == nullptr) return STATUS_INVALID_PARAMETER;
  std::string text, folderText, name;
  NTSTATUS status = QuarantineFiles::Utf8(path, &text);
  if (!NT_SUCCESS(status)) return status;
  if (!QuarantineFiles::SplitPath(text, &folderText, &name)) return STATUS_OBJECT_NAME_INVALID;
  const std::size_t chars = path->Length / 2;
  if (chars <= 4 || std::memcmp(path->Buffer + chars - 4, u".qvq", 8) != 0) return STATUS_OBJECT_NAME_INVALID;
  Fd folder(QuarantineFiles::OpenFolder(folderText));
  if (!folder) return QuarantineFiles::StatusOf(errno);
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  std::size_t size = 0;
  QUARANTINE_METADATA parsed;
  if (!NT_SUCCESS(status = ReadMetadataAt(folder.get(), name.c_str(), &parsed, bytes, &size))) return status;
  *info = RecordOf(parsed, path->Buffer, chars - 4);
  return *info == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

NTSTATUS QuarantineOpenOriginal(const UNICODE_STRING* path, int* descriptor,
                                std::uint8_t attributes[kQuarantineUnixAttributesSize], int* leased) {
  if (path == nullptr || descriptor == nullptr || attributes == nullptr) return STATUS_INVALID_PARAMETER;
  *descriptor = -1;
  if (leased != nullptr) *leased = -1;
  Fd folder;
  std::string name;
  NTSTATUS status = OpenUserFolder(path, &folder, &name);
  if (!NT_SUCCESS(status)) return status;
  Fd entry;
  Fd fd(QuarantineFiles::OpenRegularFile(folder.get(), name, leased != nullptr ? &entry : nullptr));
  if (!fd) {
    const int error = errno;
    if (entry) *leased = entry.release();
    return NotOpenedStatus(error);
  }
  if (!NT_SUCCESS(status = QuarantineOriginalAttributes(fd.get(), attributes))) return status;
  *descriptor = fd.release();
  return STATUS_SUCCESS;
}

NTSTATUS QuarantineOriginalAttributes(int descriptor, std::uint8_t attributes[kQuarantineUnixAttributesSize]) {
  _UNIX_ATTRS unix{};
  const NTSTATUS status = QvGetFileAttributes(descriptor, &unix);
  if (!NT_SUCCESS(status)) return status;
  std::memset(attributes, 0, kQuarantineUnixAttributesSize);
  std::memcpy(attributes, &unix.Uid, 4);
  std::memcpy(attributes + 4, &unix.Gid, 4);
  std::memcpy(attributes + 8, &unix.Mode, 2);
  return STATUS_SUCCESS;
}

NTSTATUS QuarantineFile(const UNICODE_STRING* path, const SIZED_BUFFER* hash, QUARANTINE_INFO** info,
                        std::uint16_t* detail, std::uint32_t attributeLength, const std::uint8_t* attributes) {
  return QuarantineOpenedFile(-1, path, hash, info, detail, attributeLength, attributes);
}

NTSTATUS QuarantineOpenedFile(int descriptor, const UNICODE_STRING* path, const SIZED_BUFFER* hash,
                              QUARANTINE_INFO** info, std::uint16_t* detail, std::uint32_t attributeLength,
                              const std::uint8_t* attributes) {
  NTSTATUS status = CheckArguments(path, hash, info, detail, attributeLength, attributes);
  if (!NT_SUCCESS(status)) return status;
  *info = nullptr;
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_INVALID_HANDLE;
  return Quarantine(globals, descriptor, path, hash, info, detail, attributeLength, attributes);
}

NTSTATUS GetQuarantinedFiles(const SIZED_BUFFER* hashFilter, const std::uint64_t* maxAge, QUARANTINE_INFO** list) {
  if (list == nullptr) return STATUS_INVALID_PARAMETER;
  *list = nullptr;
  // An empty or short filter would match every record and act on all of them.
  if (hashFilter != nullptr && (hashFilter->Buffer == nullptr || hashFilter->Length != kQuarantineHashLength)) {
    return STATUS_INVALID_PARAMETER;
  }
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_INVALID_HANDLE;
  const std::uint64_t now = QuarantineNow();
  std::shared_lock store(globals->StoreLock);
  std::string folderText;
  NTSTATUS status = QuarantineFiles::Utf8(globals->QuarantineFolder, &folderText);
  if (!NT_SUCCESS(status)) return status;
  const int folderFd = QuarantineFiles::OpenFolder(folderText);
  if (folderFd < 0) return STATUS_NOT_FOUND;
  DIR* directory = fdopendir(folderFd);
  if (directory == nullptr) {
    close(folderFd);
    return STATUS_NOT_FOUND;
  }
  QUARANTINE_INFO* found = nullptr;
  status = STATUS_SUCCESS;
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  // The folder and one entry name (at most NAME_MAX bytes, so at most as many UTF-16 units).
  const std::size_t capacity = globals->QuarantineFolder->Length / 2 + NAME_MAX + 1;
  std::unique_ptr<char16_t[]> dataPath(new (std::nothrow) char16_t[capacity]);
  if (!dataPath) {
    closedir(directory);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) status = QuarantineFiles::StatusOf(errno);
      break;
    }
    std::size_t dataChars = 0;
    if (!DataPathOf(globals->QuarantineFolder, entry->d_name, dataPath.get(), capacity, &dataChars)) continue;
    QUARANTINE_METADATA parsed;
    std::size_t size = 0;
    if (!NT_SUCCESS(ReadMetadataAt(dirfd(directory), entry->d_name, &parsed, bytes, &size))) continue;
    if (hashFilter != nullptr && std::memcmp(parsed.Hash, hashFilter->Buffer, kQuarantineHashLength) != 0) continue;
    // Only records older than the maximum age: one stamped after now (the clock was set back since) is
    // recent, not old, and purging it would throw away the only copy of a file quarantined just now.
    if (maxAge != nullptr && (now <= parsed.QuarantineTime || now - parsed.QuarantineTime <= *maxAge)) continue;
    QUARANTINE_INFO* record = RecordOf(parsed, dataPath.get(), dataChars);
    if (record == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    AppendQuarantineInfo(&found, record);
  }
  closedir(directory);
  if (!NT_SUCCESS(status)) {
    FreeQuarantineInfoList(found);
    return status;
  }
  *list = found;
  return STATUS_SUCCESS;
}

namespace {

// True when the data file of `files` holds as many bytes as its header says.
bool DataWhole(int folder, const RecordFiles& files) {
  Fd data(openat(folder, files.data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  std::uint64_t size = 0;
  std::uint16_t detail = 0;
  return data && fstat(data.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         NT_SUCCESS(DecodeQuarantineFileMetadata(data.get(), &size, &detail)) &&
         static_cast<std::uint64_t>(st.st_size) - kQuarantineDataHeaderSize == size;
}

// True only when the original's path provably holds nothing now (its name or a folder of it missing).
bool OriginalAbsent(const UNICODE_STRING* path) {
  Fd folder;
  std::string name;
  const NTSTATUS status = OpenUserFolder(path, &folder, &name);
  if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_NAME_NOT_FOUND;
  struct stat st {};
  return fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A record a crash left under way: releasable when its original is gone and its copy whole, else
// failed (the original is at its path, or nothing can be restored from the copy).
void Settle(int folder, QUARANTINE_INFO* record) {
  RecordFiles files;
  if (!NT_SUCCESS(FilesOf(record, &files))) return;
  if (OriginalAbsent(&record->OriginalPath) && DataWhole(folder, files)) {
    (void)SetQuarantineState(record, QuarantineStateQuarantined, kOriginalAlreadyGone, STATUS_SUCCESS, true);
  } else {
    (void)SetQuarantineState(record, QuarantineStateFailed, record->Detail, STATUS_UNSUCCESSFUL, true);
  }
}

}  // namespace

void QuarantineSettleUnderWay(const UNICODE_STRING* folderPath) {
  std::string folderText;
  if (!NT_SUCCESS(QuarantineFiles::Utf8(folderPath, &folderText))) return;
  const int folderFd = QuarantineFiles::OpenFolder(folderText);
  if (folderFd < 0) return;
  DIR* directory = fdopendir(folderFd);
  if (directory == nullptr) {
    close(folderFd);
    return;
  }
  const std::size_t capacity = folderPath->Length / 2 + NAME_MAX + 1;
  std::unique_ptr<char16_t[]> dataPath(new (std::nothrow) char16_t[capacity]);
  std::uint8_t bytes[kQuarantineMaxMetadataSize];
  while (dataPath) {
    const dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    std::size_t dataChars = 0;
    QUARANTINE_METADATA parsed;
    std::size_t size = 0;
    if (!DataPathOf(folderPath, entry->d_name, dataPath.get(), capacity, &dataChars) ||
        !NT_SUCCESS(ReadMetadataAt(dirfd(directory), entry->d_name, &parsed, bytes, &size)) ||
        parsed.State != QuarantineStateUnderWay) {
      continue;
    }
    if (QUARANTINE_INFO* record = RecordOf(parsed, dataPath.get(), dataChars)) {
      Settle(dirfd(directory), record);
      FreeQuarantineInfoList(record);
    }
  }
  closedir(directory);
}

NTSTATUS ReleaseQuarantinedFiles(QUARANTINE_INFO* list) {
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS result = STATUS_SUCCESS;
  for (QUARANTINE_INFO* info = list; info != nullptr; info = NextQuarantineInfo(list, info)) {
    std::unique_lock store(globals->StoreLock);
    RecordFiles files;
    NTSTATUS status = FilesOf(info, &files);
    Fd folder(NT_SUCCESS(status) ? QuarantineFiles::OpenFolder(files.folder) : -1);
    // The record as it stands now: one released, deleted or replaced since it was listed is left alone.
    if (!Refresh(folder.get(), files, info) || info->State != QuarantineStateQuarantined) continue;
    Fd data(folder ? openat(folder.get(), files.data.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1);
    // Nothing restored, the record stays releasable: it notes what stopped this release.
    if (!data) {
      if (NT_SUCCESS(status)) status = QuarantineFiles::StatusOf(errno);
      SetResult(&result, status);
      SetResult(&result, SetQuarantineState(info, QuarantineStateQuarantined, kDataFileNotOpened, status, true));
      continue;
    }
    // The restored bytes go to a new file in the original's folder that has no name until it is whole,
    // then takes the original name only while that is free: a file put at the path since (a link
    // included) is never replaced nor written through, and a failed or killed restore leaves nothing.
    std::string original, targetFolderText, targetName, temporary;
    status = QuarantineFiles::Utf8(&info->OriginalPath, &original);
    if (NT_SUCCESS(status) && !QuarantineFiles::SplitPath(original, &targetFolderText, &targetName)) {
      status = STATUS_OBJECT_NAME_INVALID;
    }
    // The original's own folder, walked following no link a user can change: a folder of the path swapped
    // for such a link since the quarantine would take the restored file into another tree.
    Fd targetFolder(NT_SUCCESS(status) ? QuarantineFiles::OpenUserFolder(targetFolderText) : -1);
    // A removal of this file killed midway left its private folder there: what that holds comes back.
    if (targetFolder) QuarantineFiles::PutBackLeftAside(targetFolder.get());
    Fd target(targetFolder ? QuarantineFiles::CreateUnnamed(targetFolder.get(), kFileMode, &temporary) : -1);
    if (!target) {
      if (NT_SUCCESS(status)) status = QuarantineFiles::StatusOf(errno);
      SetResult(&result, status);
      SetResult(&result, SetQuarantineState(info, QuarantineStateQuarantined, kOriginalNotCreated, status, true));
      continue;
    }
    if (info->AttributeLength >= kQuarantineUnixAttributesSize) {
      _UNIX_ATTRS attributes{};
      std::memcpy(&attributes.Uid, info->Attributes, 4);
      std::memcpy(&attributes.Gid, info->Attributes + 4, 4);
      std::memcpy(&attributes.Mode, info->Attributes + 8, 2);
      (void)QvSetFileAttributes(target.get(), &attributes);
    }
    std::uint16_t detail = kReleaseStarted;
    status = DecodeQuarantineFile(data.get(), target.get(), &detail);
    if (!NT_SUCCESS(status)) {
      if (!temporary.empty()) unlinkat(targetFolder.get(), temporary.c_str(), 0);
      SetResult(&result, status);
      continue;
    }
    QuarantineStepReached(QuarantineStep::RestoreWritten);
    status = QuarantineFiles::CommitNewFile(targetFolder.get(), target.get(), temporary, targetName);
    if (!NT_SUCCESS(status)) {
      SetResult(&result, status);
      SetResult(&result, SetQuarantineState(info, QuarantineStateQuarantined, kOriginalNotCreated, status, true));
      continue;
    }
    // Unlinked while still open: the worker makes the last close, which frees the copy's blocks, once
    // the record is written (its flush would otherwise wait for the freeing).
    if (unlinkat(folder.get(), files.data.c_str(), 0) != 0) SetResult(&result, QuarantineFiles::StatusOf(errno));
    SetResult(&result, SetQuarantineState(info, QuarantineStateReleased, detail, STATUS_SUCCESS, true));
    QuarantineCloseLater(globals, data.release());
  }
  return result;
}

namespace {

NTSTATUS RemoveQuarantinedFiles(QUARANTINE_INFO* list, std::uint32_t kind) {
  const QuarantineStoreUse use;
  QUARANTINE_GLOBALS* globals = use.get();
  if (globals == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS result = STATUS_SUCCESS;
  std::unique_lock store(globals->StoreLock);
  for (QUARANTINE_INFO* info = list; info != nullptr; info = NextQuarantineInfo(list, info)) {
    RecordFiles files;
    Fd folder(NT_SUCCESS(FilesOf(info, &files)) ? QuarantineFiles::OpenFolder(files.folder) : -1);
    // Only the record that was listed, as it stands now: a new quarantine of the same file since the
    // listing (same file names) is not this record and keeps its files.
    if (!Refresh(folder.get(), files, info)) continue;
    if (kind == QuarantineStateDeleted && info->State != QuarantineStateQuarantined) continue;
    if (kind == QuarantineStateDeleted) {
      const bool deleted = folder && unlinkat(folder.get(), files.data.c_str(), 0) == 0;
      SetResult(&result, SetQuarantineState(info, QuarantineStateDeleted, deleted ? kDeleted : kDeleteFailed,
                                            STATUS_SUCCESS, true));
      continue;
    }
    if (!folder || unlinkat(folder.get(), files.metadata.c_str(), 0) != 0) continue;
    (void)unlinkat(folder.get(), files.data.c_str(), 0);
    (void)SetQuarantineState(info, kind, kind == QuarantineStateUnwhitelisted ? kUnwhitelisted : kPurged,
                             STATUS_SUCCESS, false);
  }
  return result;
}

}  // namespace

NTSTATUS DeleteQuarantinedFiles(QUARANTINE_INFO* list) { return RemoveQuarantinedFiles(list, QuarantineStateDeleted); }
NTSTATUS UnwhitelistQuarantinedFiles(QUARANTINE_INFO* list) {
  return RemoveQuarantinedFiles(list, QuarantineStateUnwhitelisted);
}
NTSTATUS PurgeQuarantinedFiles(QUARANTINE_INFO* list) { return RemoveQuarantinedFiles(list, QuarantineStatePurged); }

NTSTATUS OpenQuarantinedData(const SIZED_BUFFER* hashFilter, const UNICODE_STRING* path, int* descriptor,
                             std::uint64_t* size, std::uint8_t hash[kQuarantineHashLength]) {
  if (path == nullptr || descriptor == nullptr || size == nullptr) return STATUS_INVALID_PARAMETER;
  *descriptor = -1;
  QUARANTINE_INFO* list = nullptr;
  NTSTATUS status = GetQuarantinedFiles(hashFilter, nullptr, &list);
  if (!NT_SUCCESS(status)) return status;
  if (list == nullptr) return STATUS_QV_FILE_NOT_AVAILABLE;
  const QUARANTINE_INFO* match = nullptr;
  for (const QUARANTINE_INFO* info = list; info != nullptr; info = NextQuarantineInfo(list, info)) {
    if (RtlEqualUnicodeString(&info->OriginalPath, path, true)) {
      match = info;
      break;
    }
  }
  status = STATUS_NOT_FOUND;
  if (match != nullptr) {
    std::string text;
    status = QuarantineFiles::Utf8(&match->DataFilePath, &text);
    Fd fd(NT_SUCCESS(status) ? open(text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1);
    if (NT_SUCCESS(status) && !fd) status = QuarantineFiles::StatusOf(errno);
    std::uint16_t detail = 0;
    if (fd && NT_SUCCESS(status = DecodeQuarantineFileMetadata(fd.get(), size, &detail))) {
      if (hash != nullptr) std::memcpy(hash, match->HashBytes, kQuarantineHashLength);
      *descriptor = fd.release();
    }
  }
  FreeQuarantineInfoList(list);
  return status;
}
