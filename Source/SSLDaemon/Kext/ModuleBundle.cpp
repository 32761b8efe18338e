// The module bundle: a flat file that packs, for each kernel extension, its Info.plist, its executable
// and optionally its code signature and its stapled ticket, unpacked into regular extension bundle
// directories under /Library/QV/kexts.
//
// Every size and offset of the header and the descriptors is checked against the file's size before
// anything is allocated or read, every signature and ticket record against its block, and an
// extension's name against everything that could lead its directory (which is removed with rm -rf
// before it is written) out of /Library/QV/kexts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Platform/Root/Root.h"
#include "Source/Core/Files/Execute.h"
#include "Source/SSLDaemon/Kext/KextHandler.h"
#include "Source/SSLDaemon/Protocol/UserProto.h"

namespace {

constexpr std::size_t kHeaderSizeV2 = 16;
constexpr std::size_t kHeaderSizeV3 = 24;
constexpr std::size_t kDescriptorSize = 16;
constexpr std::size_t kNameBufferSize = 256;
constexpr std::size_t kMaxPath = 1023;
constexpr std::string_view kNameKey = "<key>CFBundleName</key>";
constexpr std::string_view kStringOpen = "<string>";
constexpr std::string_view kStringClose = "</string";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint32_t Word(const std::uint8_t* bytes, std::size_t index) {
  std::uint32_t value;
  std::memcpy(&value, bytes + index * 4, 4);
  return value;
}

// Whether [offset, offset + size) lies within a file of `fileSize` bytes (64-bit, cannot wrap).
bool WithinFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// A name that stays one plain directory entry under the unpack directory: no separator, no "..", no
// leading dot (".", "..", hidden names), no NUL or control characters.
bool IsSafeKextName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The record at `*cursor` of a block of records ({u32 length, bytes}), when it lies within the block.
bool NextRecord(const std::vector<std::uint8_t>& block, std::size_t* cursor, const std::uint8_t** record,
                std::size_t* length) {
  if (*cursor > block.size() || block.size() - *cursor < 4) return false;
  const std::uint32_t size = Word(block.data() + *cursor, 0);
  if (size > block.size() - *cursor - 4) return false;
  *record = block.data() + *cursor + 4;
  *length = size;
  *cursor += 4 + size;
  return true;
}

// Reads [offset, offset + size) of a file of `fileSize` bytes; a range past its end is refused before
// anything is allocated.
bool ReadBlock(int fd, std::uint64_t offset, std::uint32_t size, std::uint64_t fileSize,
               std::vector<std::uint8_t>& out) {
  if (!WithinFile(offset, size, fileSize)) return false;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return KextHandler::ReadData(fd, out.data(), offset, size);
}

// `path` without its trailing slashes: with one, rm and lstat would act on a link's target.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Creates a directory, or accepts an existing one; an existing entry that is not a real directory (a
// link to a folder elsewhere above all) is refused: nothing may be written outside the kexts folder.
bool MakeDirectory(const std::string& path) {
  const std::string real = WithoutTrailingSlash(Platform::SystemPath(path));
  if (::mkdir(real.c_str(), 0755) == 0) {
    ::chmod(real.c_str(), 0755);  // exactly 0755, whatever the umask
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

enum class WriteOutcome { written, notOpened, shortWrite };

WriteOutcome WriteFile(const std::string& path, const std::uint8_t* bytes, std::size_t length, mode_t mode) {
  const std::string real = Platform::SystemPath(path);
  // Non-blocking, then checked: a FIFO left where a file belongs (an old copy rm did not remove) is
  // refused instead of waiting for a reader.
  const Fd fd(::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return WriteOutcome::notOpened;
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  ::fchmod(fd.get(), mode);  // exactly the mode, whatever the umask or an older file's mode
  return KextHandler::WriteData(fd.get(), bytes, length) ? WriteOutcome::written : WriteOutcome::shortWrite;
}

// Writes one file of the extension; an open failure is logged with `openError` (and the path when the
// text takes one), a short write by WriteData.
bool WriteKextPart(const std::string& path, const std::uint8_t* bytes, std::size_t length, mode_t mode,
                   const char* openError) {
  switch (WriteFile(path, bytes, length, mode)) {
    case WriteOutcome::written:
      return true;
    case WriteOutcome::notOpened:
      QVM_LOG_ERROR(openError, path);
      return false;
    case WriteOutcome::shortWrite:
      return false;
  }
  return false;
}

}  // namespace

bool KextHandler::ReadData(int fd, void* buffer, std::uint64_t offset, std::size_t length) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) {
    QVM_LOG_ERROR("failed to lseek");
    return false;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t left = length;
  while (left > 0) {
    const ssize_t got = ::read(fd, out, left);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      QVM_LOG_ERROR("did not read sufficient data: %lu left", static_cast<unsigned long>(left));
      return false;
    }
    out += got;
    left -= static_cast<std::size_t>(got);
  }
  return true;
}

bool KextHandler::WriteData(int fd, const void* buffer, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  std::size_t left = length;
  while (left > 0) {
    const ssize_t put = ::write(fd, in, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      QVM_LOG_ERROR("did not write sufficient data");
      return false;
    }
    in += put;
    left -= static_cast<std::size_t>(put);
  }
  return true;
}

NTSTATUS KextHandler::GetKextName(const std::uint8_t* plist, std::size_t plistLength, std::string* name) {
  const std::string_view text(reinterpret_cast<const char*>(plist), plist != nullptr ? plistLength : 0);
  // The last occurrence of the key counts.
  const std::size_t key = text.size() < kNameKey.size() + 1 ? std::string_view::npos : text.rfind(kNameKey);
  if (key == std::string_view::npos) {
    QVM_LOG_ERROR("Bad info.plist, missing CFBundleName key");
    return UserProto::kStatusDataError;
  }
  const std::size_t open = text.find(kStringOpen, key);
  if (open == std::string_view::npos) {
    QVM_LOG_ERROR("Bad info.plist, missing <string> after CFBundleName key");
    return UserProto::kStatusDataError;
  }
  const std::size_t start = open + kStringOpen.size();
  const std::size_t close = text.find(kStringClose, start);
  if (close == std::string_view::npos) {
    QVM_LOG_ERROR("Bad info.plist, missing </string> after CFBundleName key");
    return UserProto::kStatusDataError;
  }
  const std::string_view found = text.substr(start, close - start);
  if (found.size() >= kNameBufferSize - 1) {
    QVM_LOG_ERROR("BundleId too long!");
    return UserProto::kStatusDataError;
  }
  if (!IsSafeKextName(found)) {
    QVM_LOG_ERROR("Bad info.plist, CFBundleName is not a plain file name");
    return UserProto::kStatusDataError;
  }
  try {
    name->assign(found);
  } catch (const std::bad_alloc&) {
    QVM_LOG_ERROR("Out of memory");
    return UserProto::kStatusInsufficientResources;
  }
  return STATUS_SUCCESS;
}

bool KextHandler::UnpackModuleFile(const char* modulePath, std::vector<std::string>* directories) {
  QVM_LOG_DEBUG("Attempting to load module %s", modulePath);
  const Fd fd(OpenRegularFile(modulePath));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    QVM_LOG_ERROR("Could not open module path");
    return false;
  }
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t header[kHeaderSizeV3] = {};
  if (!ReadData(fd.get(), header, 0, kHeaderSizeV2)) {
    QVM_LOG_ERROR("Could not read load header");
    return false;
  }
  const std::uint32_t version = Word(header, 0);
  if (version != 2 && version != 3) {
    QVM_LOG_ERROR("Unexpected header version: %d", version);
    return false;
  }
  if (version == 3 && !ReadData(fd.get(), header + kHeaderSizeV2, kHeaderSizeV2, kHeaderSizeV3 - kHeaderSizeV2)) {
    QVM_LOG_ERROR("Could not read v3 load header");
    return false;
  }
  const auto kextCount = static_cast<std::int32_t>(Word(header, 1));
  const std::uint32_t signatureOffset = Word(header, 2), signatureSize = Word(header, 3);
  const std::uint32_t ticketOffset = version == 3 ? Word(header, 4) : 0;
  const std::uint32_t ticketSize = version == 3 ? Word(header, 5) : 0;
  const std::uint64_t descriptorBase = version == 3 ? kHeaderSizeV3 : kHeaderSizeV2;

  // Every block the header names must lie within the file before any of it is allocated.
  std::vector<std::uint8_t> signatures, tickets;
  if (signatureSize != 0 && !ReadBlock(fd.get(), signatureOffset, signatureSize, fileSize, signatures)) {
    QVM_LOG_ERROR("Failed to read signature data");
    return false;
  }
  if (ticketSize != 0 && !ReadBlock(fd.get(), ticketOffset, ticketSize, fileSize, tickets)) {
    QVM_LOG_ERROR("Failed to read ticket data");
    return false;
  }
  if (kextCount > 0 && !WithinFile(descriptorBase, static_cast<std::uint64_t>(kextCount) * kDescriptorSize, fileSize)) {
    QVM_LOG_ERROR("Could not read descriptor");
    return false;
  }

  std::size_t signatureCursor = 0, ticketCursor = 0;
  std::vector<std::uint8_t> plist, executable;
  for (std::int32_t index = 0; index < kextCount; ++index) {
    std::uint8_t descriptor[kDescriptorSize];
    if (!ReadData(fd.get(), descriptor, descriptorBase + static_cast<std::uint64_t>(index) * kDescriptorSize,
                  kDescriptorSize)) {
      QVM_LOG_ERROR("Could not read descriptor");
      return false;
    }
    const std::uint32_t plistOffset = Word(descriptor, 0), plistSize = Word(descriptor, 1);
    const std::uint32_t executableOffset = Word(descriptor, 2), executableSize = Word(descriptor, 3);
    if (!ReadBlock(fd.get(), plistOffset, plistSize, fileSize, plist)) {
      QVM_LOG_ERROR("Failed to read info plist");
      return false;
    }
    if (!ReadBlock(fd.get(), executableOffset, executableSize, fileSize, executable)) {
      QVM_LOG_ERROR("Failed to read kext data");
      return false;
    }
    const std::uint8_t* signature = nullptr;
    std::size_t signatureLength = 0;
    if (!signatures.empty() && !NextRecord(signatures, &signatureCursor, &signature, &signatureLength)) {
      QVM_LOG_ERROR("Signature record of kext %d runs past its block", index);
      return false;
    }
    const std::uint8_t* ticket = nullptr;
    std::size_t ticketLength = 0;
    if (!tickets.empty() && !NextRecord(tickets, &ticketCursor, &ticket, &ticketLength)) {
      QVM_LOG_ERROR("Ticket record of kext %d runs past its block", index);
      return false;
    }
    std::string name;
    if (GetKextName(plist.data(), plist.size(), &name) != STATUS_SUCCESS) {
      QVM_LOG_ERROR("Unable to retreive kext name from Info.plist");
      return false;
    }
    const std::string kextDirectory = std::string(kUnpackDirectory) + "/" + name + ".kext/";
    if (kextDirectory.size() > kMaxPath) {
      QVM_LOG_ERROR("Failed to build path");
      return false;
    }
    if (!HandleFiles(name, plist.data(), plist.size(), signature, signatureLength, ticket, ticketLength,
                     executable.data(), executable.size(), kextDirectory)) {
      return false;
    }
    try {
      directories->push_back(kextDirectory);
    } catch (const std::bad_alloc&) {
      QVM_LOG_ERROR("Out of memory while storing kext dir");
      return false;
    }
  }
  return true;
}

bool KextHandler::HandleFiles(const std::string& name, const std::uint8_t* plist, std::size_t plistLength,
                              const std::uint8_t* signature, std::size_t signatureLength, const std::uint8_t* ticket,
                              std::size_t ticketLength, const std::uint8_t* executable, std::size_t executableLength,
                              const std::string& kextDirectory) {
  KextFiles paths;
  paths.kextDirectory = kextDirectory;
  paths.executablePath = kextDirectory + "Contents/MacOS/" + name;
  paths.plistPath = kextDirectory + "Contents/Info.plist";
  paths.signaturePath = kextDirectory + "Contents/_CodeSignature/CodeResources";
  paths.ticketPath = kextDirectory + "Contents/CodeResources";
  for (const std::string* path : {&paths.executablePath, &paths.plistPath, &paths.signaturePath, &paths.ticketPath}) {
    if (path->size() > kMaxPath) {
      QVM_LOG_ERROR("Failed to build path");
      return false;
    }
  }
  // Any older copy of the extension goes first; whether rm succeeded is not examined. It is named
  // without its final slash, so a link in its place is removed itself, never its target's contents,
  // and only once the kexts folder is known to be a real folder (a link there would lead rm outside).
  if (!MakeDirectory(kUnpackDirectory)) {
    QVM_LOG_ERROR("Failed to create directory: %r", errno);
    QVM_LOG_ERROR("Failed to write kext files");
    return false;
  }
  const std::string realDirectory = WithoutTrailingSlash(Platform::SystemPath(kextDirectory));
  const char* const rm[] = {"/bin/rm", "-rf", realDirectory.c_str(), nullptr};
  Execute(1, 0, rm);
  if (!WriteKextFile(paths, plist, plistLength, signature, signatureLength, ticket, ticketLength, executable,
                     executableLength)) {
    QVM_LOG_ERROR("Failed to write kext files");
    return false;
  }
  return true;
}

bool KextHandler::WriteKextFile(const KextFiles& paths, const std::uint8_t* plist, std::size_t plistLength,
                                const std::uint8_t* signature, std::size_t signatureLength, const std::uint8_t* ticket,
                                std::size_t ticketLength, const std::uint8_t* executable,
                                std::size_t executableLength) {
  const std::string& dir = paths.kextDirectory;
  std::vector<std::string> directories = {kUnpackDirectory, dir, dir + "Contents", dir + "Contents/_CodeSignature"};
  if (ticket != nullptr) directories.push_back(dir + "Contents");
  directories.push_back(dir + "Contents/MacOS");
  for (const std::string& directory : directories) {
    if (!MakeDirectory(directory)) {
      QVM_LOG_ERROR("Failed to create directory: %r", errno);
      return false;
    }
  }
  if (!WriteKextPart(paths.plistPath, plist, plistLength, 0644, "Could not open property list file: %s")) return false;
  if (signature != nullptr &&
      !WriteKextPart(paths.signaturePath, signature, signatureLength, 0644, "Could not open the signature file: %s")) {
    return false;
  }
  if (ticket != nullptr &&
      !WriteKextPart(paths.ticketPath, ticket, ticketLength, 0644, "Could not open the ticket file: %s")) {
    return false;
  }
  return WriteKextPart(paths.executablePath, executable, executableLength, 0755, "Could not open module file");
}
