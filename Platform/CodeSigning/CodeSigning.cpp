#include "Platform/CodeSigning/CodeSigning.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "Platform/CodeSigning/SignatureRecord.h"
#include "Platform/Root/Root.h"

namespace Platform::CodeSigning {

struct StaticCode::File {
  int fd = -1;
  // The record opened beside the file when the code was found, or the errno of that open: every
  // question about the code is answered from this one record, never from one looked up by name again.
  std::expected<int, int> record;
  File(int descriptor, std::expected<int, int> opened) : fd(descriptor), record(opened) {}
  ~File() {
    if (fd >= 0) ::close(fd);
    if (record) ::close(*record);
  }
};

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
void FreeX509Stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;
void CloseFile(FILE* f) { std::fclose(f); }
using FilePtr = std::unique_ptr<FILE, Deleter<FILE, CloseFile>>;

// Descriptors, memory or buffers ran out: the failure says nothing about what was being read.
bool OutOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS; }

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of the first `length` bytes `fd` holds, read with pread so the descriptor's offset does
// not matter. errSecCSSignatureFailed when they cannot be read (the file is shorter), errSecCSInternalError
// once `abandoned` is set.
std::expected<Digest, OSStatus> DigestOf(int fd, std::uint64_t length, const std::atomic<bool>* abandoned) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(errSecCSInternalError);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t offset = 0;
  while (offset < length) {
    if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed))
      return std::unexpected(errSecCSInternalError);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(errSecCSSignatureFailed);
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return std::unexpected(errSecCSInternalError);
    }
    offset += static_cast<std::uint64_t>(got);
  }
  Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::unexpected(errSecCSInternalError);
  }
  return digest;
}

// The size of the regular file `fd`, or none.
std::optional<std::uint64_t> RegularFileSize(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Opens `path` for reading without waiting: a FIFO would otherwise hold the caller in open() until a
// writer came. -1, with errno set, when it cannot be opened or is not of a kind `accept` takes (EINVAL).
int OpenWithoutWaiting(const std::string& path, bool (*accept)(mode_t)) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !accept(info.st_mode)) {
    const int saved = errno;
    ::close(fd);
    errno = saved == 0 ? EINVAL : saved;
    return -1;
  }
  return fd;
}

bool IsRegular(mode_t mode) { return S_ISREG(mode); }
// Code is a file or a folder (a bundle); a FIFO, socket or device is none (a device may never end).
bool CanBeCode(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The bytes of the open file `fd` from its start, at most `limit` of them; errno's value otherwise
// (EFBIG when the file is longer).
std::expected<std::vector<std::uint8_t>, int> ReadAll(int fd, std::size_t limit) {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return bytes;
    if (got < 0) return std::unexpected(errno);
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::unexpected(EFBIG);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
}

// The bytes of the regular file `path`, at most `limit` of them; errno's value otherwise.
std::expected<std::vector<std::uint8_t>, int> ReadSmallFile(const std::string& path, std::size_t limit) {
  const int fd = OpenWithoutWaiting(path, &IsRegular);
  if (fd < 0) return std::unexpected(errno);
  auto bytes = ReadAll(fd, limit);
  ::close(fd);
  return bytes;
}

// The record in `bytes`, or what the errno of their reading says: `absent` tells a record that is not
// there (unsigned) from one that is there but cannot be read (a FIFO, a device, a link or a folder in
// its place, or too long), which is no valid signature.
std::expected<SignatureRecord, OSStatus> Decoded(const std::expected<std::vector<std::uint8_t>, int>& bytes,
                                                 bool absent) {
  if (!bytes && OutOfResources(bytes.error())) return std::unexpected(errSecCSInternalError);
  if (!bytes) return std::unexpected(absent ? errSecCSUnsigned : errSecCSSignatureFailed);
  auto record = DecodeRecord(*bytes);
  if (!record) return std::unexpected(errSecCSSignatureFailed);
  return std::move(*record);
}

// The errno of a record's open that says there is none (which a stranger's record is taken for).
bool NoRecord(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

// Whether `entry` lies on the mount of `folder`, the folder it was looked up in (false, with errno set,
// when either cannot be told): no other mount is at an entry unless something was mounted over its name.
// Only what the kernel keeps is compared, so the file systems' servers are never asked.
bool OnTheMountOf(int entry, int folder) {
  struct statx where {};
  struct statx inFolder {};
  constexpr int kFlags = AT_EMPTY_PATH | AT_STATX_DONT_SYNC;
  if (::statx(entry, "", kFlags, 0, &where) != 0 || ::statx(folder, "", kFlags, 0, &inFolder) != 0) return false;
  errno = 0;
  // The mount itself where the kernel tells it (Linux 5.8 and later); the device otherwise (the device
  // alone would refuse records on an overlay whose files show their layer's device).
  if ((where.stx_mask & inFolder.stx_mask & STATX_MNT_ID) != 0) return where.stx_mnt_id == inFolder.stx_mnt_id;
  return where.stx_dev_major == inFolder.stx_dev_major && where.stx_dev_minor == inFolder.stx_dev_minor;
}

// The record beside the open code `file`, whose path is `path`, opened from the folder the path's name
// leads to now (see OpenRecordBeside), or the errno of that open.
std::expected<int, int> OpenRecordBesidePath(int file, const std::string& path) {
  struct stat program {};
  if (::fstat(file, &program) != 0) return std::unexpected(errno);
  const std::size_t slash = path.rfind('/');
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(errno);
  const std::string_view name =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  const auto record = OpenRecordBeside(folder, name, program.st_uid);
  ::close(folder);
  return record;
}

X509Ptr ParseCertificate(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (certificate && p != der.data() + der.size()) return nullptr;  // trailing bytes
  return certificate;
}

bool VerifySignature(X509* leaf, const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& signature) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// errSecSuccess when the chain verifies to the trust anchor under the root prefix, errSecCSReqFailed
// when it does not, errSecCSInternalError when the anchor cannot be read now.
OSStatus ChainsToAnchor(X509* leaf, const std::vector<X509Ptr>& intermediates) {
  FilePtr anchorFile(std::fopen(SystemPath(kTrustAnchorPath).c_str(), "re"));
  if (!anchorFile) return OutOfResources(errno) ? errSecCSInternalError : errSecCSReqFailed;
  X509Ptr anchor(PEM_read_X509(anchorFile.get(), nullptr, nullptr, nullptr));
  StorePtr store(X509_STORE_new());
  if (!anchor || !store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return errSecCSReqFailed;
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return errSecCSInternalError;
  for (const X509Ptr& certificate : intermediates) {
    if (X509_up_ref(certificate.get()) != 1) return errSecCSInternalError;
    if (sk_X509_push(untrusted.get(), certificate.get()) <= 0) {
      X509_free(certificate.get());
      return errSecCSInternalError;
    }
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return errSecCSInternalError;
  return X509_verify_cert(ctx.get()) == 1 ? errSecSuccess : errSecCSReqFailed;
}

std::optional<std::string> LeafOrganizationalUnit(X509* leaf) {
  X509_NAME* subject = X509_get_subject_name(leaf);
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The identity of process `pid` from /proc/<pid>/stat; errno's value when it cannot be read (ENOENT
// when the process is gone).
std::expected<ProcessIdentity, int> ReadIdentity(pid_t pid) {
  auto bytes = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view stat(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The command name (field 2) may hold spaces and parentheses: count fields after its last ')'.
  std::size_t position = stat.rfind(')');
  if (position == std::string_view::npos) return std::unexpected(ENOENT);
  std::array<std::uint64_t, 52> fields{};  // fields[n] is field n; 3 onwards are numbers
  int field = 2;
  while (field < 51) {
    position = stat.find(' ', position + 1);
    if (position == std::string_view::npos) break;
    ++field;
    std::uint64_t value = 0;
    for (std::size_t i = position + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(stat[i] - '0');
    }
    fields[static_cast<std::size_t>(field)] = value;
  }
  if (field < 22) return std::unexpected(ENOENT);
  ProcessIdentity identity;
  identity.startTime = fields[22];
  constexpr int kImageFields[] = {26, 27, 28, 45, 46, 47, 48, 49, 50, 51};
  for (std::size_t i = 0; i < identity.image.size(); ++i) {
    identity.image[i] = fields[static_cast<std::size_t>(kImageFields[i])];
  }
  struct stat executable {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &executable) == 0) {
    identity.executableDevice = executable.st_dev;
    identity.executableInode = executable.st_ino;
  } else if (OutOfResources(errno)) {
    return std::unexpected(errno);
  }
  return identity;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool RecordSpeaksFor(uid_t recordOwner, uid_t programOwner) { return recordOwner == 0 || recordOwner == programOwner; }

std::expected<int, int> OpenRecordBeside(int folder, std::string_view programName, uid_t programOwner, int* leased) {
  std::string name;
  try {
    name = std::string(programName) + std::string(kRecordSuffix);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  if (name.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // Looked at, not opened: a stranger's record is never opened, so no lease of theirs is asked back and
  // nothing of it is read.
  const int entry = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (entry < 0) return std::unexpected(errno);
  const auto refuse = [entry](int error) {
    ::close(entry);
    return std::unexpected(error);
  };
  // A file system mounted over the record's name (a user's FUSE server) is nobody's record, whatever
  // its server would say of its owner: told without asking the server (nothing synced, nothing asked
  // for), so that a server that answers nothing holds nobody, before the look at its attributes.
  if (!OnTheMountOf(entry, folder)) return refuse(OutOfResources(errno) ? errno : ENOENT);
  struct stat looked {};
  if (::fstat(entry, &looked) != 0) return refuse(errno);
  if (!RecordSpeaksFor(looked.st_uid, programOwner)) return refuse(ENOENT);
  if (S_ISLNK(looked.st_mode)) return refuse(ELOOP);
  if (S_ISDIR(looked.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(looked.st_mode)) return refuse(EINVAL);
  // The very file looked at, through its descriptor: whatever the name leads to now decides nothing.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", entry);
  int record;
  do {
    record = ::open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (record < 0 && errno == EINTR);
  if (record < 0 && errno == EWOULDBLOCK && leased != nullptr) {
    *leased = entry;
    return std::unexpected(EWOULDBLOCK);
  }
  if (record < 0) return refuse(errno);
  ::close(entry);
  struct stat opened {};
  const bool same = ::fstat(record, &opened) == 0 && opened.st_dev == looked.st_dev && opened.st_ino == looked.st_ino &&
                    opened.st_uid == looked.st_uid;
  if (!same) {
    ::close(record);
    return std::unexpected(ESTALE);
  }
  return record;
}

std::expected<Requirement, OSStatus> Requirement::FromString(std::string_view text) {
  constexpr std::string_view kAnchor = "anchor apple generic";
  constexpr std::string_view kPlatformAnchor = "anchor apple";
  constexpr std::string_view kLeafOu = "and certificate leaf[subject.OU]";
  text = Trim(text);
  // The bare platform anchor: code whose chain ends at the trust anchor, whatever its leaf.
  if (text == kPlatformAnchor) return Requirement{};
  if (!text.starts_with(kAnchor)) return std::unexpected(errSecCSReqInvalid);
  text = Trim(text.substr(kAnchor.size()));
  Requirement requirement;
  if (text.empty()) return requirement;
  if (!text.starts_with(kLeafOu)) return std::unexpected(errSecCSReqInvalid);
  text = Trim(text.substr(kLeafOu.size()));
  if (!text.starts_with('=')) return std::unexpected(errSecCSReqInvalid);
  text = Trim(text.substr(1));
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
    if (text.find('"') != std::string_view::npos) return std::unexpected(errSecCSReqInvalid);
  } else if (text.empty() || text.find_first_of(" \t\"") != std::string_view::npos) {
    return std::unexpected(errSecCSReqInvalid);
  }
  requirement.leafOrganizationalUnit = std::string(text);
  return requirement;
}

std::expected<StaticCode, OSStatus> StaticCode::AtPath(const std::string& path) {
  if (path.empty()) return std::unexpected(errSecCSStaticCodeNotFound);
  const int fd = OpenWithoutWaiting(path, &CanBeCode);
  if (fd < 0) return std::unexpected(errSecCSStaticCodeNotFound);
  return StaticCode(std::make_shared<File>(fd, OpenRecordBesidePath(fd, path)), path);
}

std::expected<StaticCode, OSStatus> StaticCode::OfOpenFile(int file, std::expected<int, int> record, std::string path) {
  // A record its caller opened speaks for the file by the same rule as one opened here: one that does
  // not is closed and counts as none.
  if (record) {
    struct stat program {};
    struct stat opened {};
    if (::fstat(file, &program) != 0 || ::fstat(*record, &opened) != 0) {
      const int error = errno;
      ::close(*record);
      record = std::unexpected(error);
    } else if (!RecordSpeaksFor(opened.st_uid, program.st_uid)) {
      ::close(*record);
      record = std::unexpected(ENOENT);
    }
  }
  try {
    return StaticCode(std::make_shared<File>(file, record), std::move(path));
  } catch (const std::bad_alloc&) {
    ::close(file);
    if (record) ::close(*record);
    return std::unexpected(errSecCSInternalError);
  }
}

std::expected<StaticCode, OSStatus> StaticCode::Self() {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
  if (length <= 0) return std::unexpected(errSecCSNoSuchCode);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OutOfResources(errno) ? errSecCSInternalError : errSecCSNoSuchCode);
  std::string path(target.data(), static_cast<std::size_t>(length));
  auto record = OpenRecordBesidePath(fd, path);
  return StaticCode(std::make_shared<File>(fd, record), std::move(path));
}

std::expected<StaticCode, OSStatus> StaticCode::ForProcess(pid_t pid, const ProcessIdentity& identity) {
  // Without the layout an exec could not be told apart.
  if (pid <= 0 || identity.image == decltype(identity.image){}) return std::unexpected(errSecCSNoSuchCode);
  const auto same = [&] {
    auto now = ReadIdentity(pid);
    if (!now) return OutOfResources(now.error()) ? errSecCSInternalError : errSecCSNoSuchCode;
    return *now == identity ? errSecSuccess : errSecCSNoSuchCode;
  };
  if (const OSStatus status = same(); status != errSecSuccess) return std::unexpected(status);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OutOfResources(errno) ? errSecCSInternalError : errSecCSNoSuchCode);
  auto file = std::make_shared<File>(fd, std::unexpected(ENOENT));
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != identity.executableDevice ||
      opened.st_ino != identity.executableInode) {
    return std::unexpected(errSecCSNoSuchCode);
  }
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return std::unexpected(errSecCSNoSuchCode);
  std::string path(target.data(), static_cast<std::size_t>(length));
  file->record = OpenRecordBesidePath(fd, path);
  // Still the same process running the same program: the descriptor is its executable, neither a
  // newcomer's under the same pid nor a program it exec'd since.
  if (const OSStatus status = same(); status != errSecSuccess) return std::unexpected(status);
  return StaticCode(std::move(file), std::move(path));
}

int StaticCode::descriptor() const { return file_->fd; }

std::expected<SignatureRecord, OSStatus> StaticCode::Record() const {
  const std::expected<int, int>& opened = file_->record;
  if (!opened) return Decoded(std::unexpected(opened.error()), NoRecord(opened.error()));
  return Decoded(ReadAll(*opened, kMaxRecordBytes), false);
}

std::optional<std::uint32_t> StaticCode::Flags() const {
  auto record = Record();
  if (!record) return std::nullopt;
  return record->flags;
}

std::expected<SignatureRecord, OSStatus> StaticCode::ProvenRecord(const Requirement& requirement) const {
  auto record = Record();
  if (!record) return record;
  std::vector<X509Ptr> chain;
  for (const auto& der : record->chain) {
    chain.push_back(ParseCertificate(der));
    if (!chain.back()) return std::unexpected(errSecCSSignatureFailed);
  }
  if (!VerifySignature(chain.front().get(), SignedMessage(*record), record->signature)) {
    return std::unexpected(errSecCSSignatureFailed);
  }
  std::vector<X509Ptr> intermediates;
  for (std::size_t i = 1; i < chain.size(); ++i) intermediates.push_back(std::move(chain[i]));
  if (const OSStatus status = ChainsToAnchor(chain.front().get(), intermediates); status != errSecSuccess) {
    return std::unexpected(status);
  }
  if (requirement.leafOrganizationalUnit &&
      LeafOrganizationalUnit(chain.front().get()) != requirement.leafOrganizationalUnit) {
    return std::unexpected(errSecCSReqFailed);
  }
  return record;
}

OSStatus StaticCode::CheckValidity(const Requirement& requirement, const ContentDigest& content) const {
  auto record = ProvenRecord(requirement);
  if (!record) return record.error();
  return content.size == record->fileSize && content.sha256 == record->fileDigest ? errSecSuccess
                                                                                  : errSecCSSignatureFailed;
}

OSStatus StaticCode::CheckValidity(const Requirement& requirement) const {
  // The record is proven whole before the file is read: a file is only ever hashed as far as a trusted
  // signer signed one.
  auto record = ProvenRecord(requirement);
  if (!record) return record.error();
  if (RegularFileSize(file_->fd) != record->fileSize) return errSecCSSignatureFailed;
  auto digest = DigestOf(file_->fd, record->fileSize, abandoned_.get());
  if (!digest) return digest.error();
  // Grown while it was read: what follows the signed bytes is not signed.
  if (*digest != record->fileDigest || RegularFileSize(file_->fd) != record->fileSize) return errSecCSSignatureFailed;
  return errSecSuccess;
}

std::optional<ProcessIdentity> IdentityOfProcess(pid_t pid) {
  auto identity = ReadIdentity(pid);
  if (!identity) return std::nullopt;
  return *identity;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  auto identity = IdentityOfProcess(pid);
  if (!identity) return std::nullopt;
  return identity->startTime;
}

std::expected<void, std::string> SignFile(const std::string& path, const std::string& keyPath,
                                          const std::string& chainPath, std::uint32_t flags) {
  FilePtr keyFile(std::fopen(keyPath.c_str(), "re"));
  if (!keyFile) return std::unexpected("cannot open the key " + keyPath);
  KeyPtr key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return std::unexpected("no EC private key in " + keyPath);

  FilePtr chainFile(std::fopen(chainPath.c_str(), "re"));
  if (!chainFile) return std::unexpected("cannot open the chain " + chainPath);
  SignatureRecord record;
  record.flags = flags;
  while (X509* certificate = PEM_read_X509(chainFile.get(), nullptr, nullptr, nullptr)) {
    X509Ptr held(certificate);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return std::unexpected("cannot encode a certificate of " + chainPath);
    record.chain.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  if (record.chain.empty() || record.chain.size() > kMaxCertificates) {
    return std::unexpected("the chain " + chainPath + " must hold 1 to 8 certificates");
  }
  X509Ptr leaf = ParseCertificate(record.chain.front());
  if (!leaf || X509_check_private_key(leaf.get(), key.get()) != 1) {
    return std::unexpected("the key does not belong to the chain's first certificate");
  }

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + path);
  const std::optional<std::uint64_t> size = RegularFileSize(fd);
  auto digest = size ? DigestOf(fd, *size, nullptr) : std::unexpected(errSecCSSignatureFailed);
  ::close(fd);
  if (!digest) return std::unexpected("cannot read " + path);
  record.fileSize = *size;
  record.fileDigest = *digest;
  const std::vector<std::uint8_t> message = SignedMessage(record);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    return std::unexpected("cannot sign " + path);
  }
  record.signature.resize(length);
  if (EVP_DigestSign(ctx.get(), record.signature.data(), &length, message.data(), message.size()) != 1) {
    return std::unexpected("cannot sign " + path);
  }
  record.signature.resize(length);

  // Written beside the file under a staging name, then renamed, so a reader never sees half a record.
  // The staging file is made anew under a name nobody can foresee (never one a user placed in a shared
  // folder beforehand: a link would be written through, and a file of theirs would become the record).
  const std::string target = path + std::string(kRecordSuffix);
  std::string staging = target + ".XXXXXX";
  const int out = ::mkostemp(staging.data(), O_CLOEXEC);
  if (out < 0) return std::unexpected("cannot create a staging file beside " + target);
  const std::vector<std::uint8_t> bytes = EncodeRecord(record);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t wrote = ::write(out, bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    written += static_cast<std::size_t>(wrote);
  }
  const bool complete = written == bytes.size() && ::fchmod(out, 0644) == 0;
  if (::close(out) != 0 || !complete) {
    ::unlink(staging.c_str());
    return std::unexpected("cannot write " + staging);
  }
  if (std::rename(staging.c_str(), target.c_str()) != 0) {
    ::unlink(staging.c_str());
    return std::unexpected("cannot rename " + staging + " to " + target);
  }
  return {};
}

}  // namespace Platform::CodeSigning
