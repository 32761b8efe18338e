#include "Platform/CodeSigning/CodeSigning.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "Platform/CodeSigning/SignatureRecord.h"
#include "Platform/Root/Root.h"

namespace Platform::CodeSigning {

struct StaticCode::File {
  int fd = -1;
  explicit File(int descriptor) : fd(descriptor) {}
  ~File() {
    if (fd >= 0) ::close(fd);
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

// The SHA-256 of everything `fd` holds, read with pread so the descriptor's offset does not matter.
std::optional<std::array<std::uint8_t, 32>> DigestOf(int fd) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    offset += got;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) return std::nullopt;
  return digest;
}

// Opens `path` for reading without waiting: a FIFO would otherwise hold the caller in open() until a
// writer came. -1 when it cannot be opened or is not of a kind `accept` takes.
int OpenWithoutWaiting(const std::string& path, bool (*accept)(mode_t)) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !accept(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool IsRegular(mode_t mode) { return S_ISREG(mode); }
// Code is a file or a folder (a bundle); a FIFO, socket or device is none (a device may never end).
bool CanBeCode(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

std::optional<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t limit) {
  const int fd = OpenWithoutWaiting(path, &IsRegular);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || bytes.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      if (got == 0) return bytes;
      return std::nullopt;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
}

std::optional<SignatureRecord> RecordBeside(const std::string& path) {
  auto bytes = ReadSmallFile(path + std::string(kRecordSuffix), kMaxRecordBytes);
  if (!bytes) return std::nullopt;
  return DecodeRecord(*bytes);
}

bool RecordExists(const std::string& path) {
  struct stat st {};
  return ::stat((path + std::string(kRecordSuffix)).c_str(), &st) == 0;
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

// The chain verifies to the trust anchor under the root prefix.
bool ChainsToAnchor(X509* leaf, const std::vector<X509Ptr>& intermediates) {
  FilePtr anchorFile(std::fopen(SystemPath(kTrustAnchorPath).c_str(), "re"));
  if (!anchorFile) return false;
  X509Ptr anchor(PEM_read_X509(anchorFile.get(), nullptr, nullptr, nullptr));
  StorePtr store(X509_STORE_new());
  if (!anchor || !store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return false;
  X509StackPtr untrusted(sk_X509_new_null());
  if (!untrusted) return false;
  for (const X509Ptr& certificate : intermediates) {
    if (X509_up_ref(certificate.get()) != 1) return false;
    if (sk_X509_push(untrusted.get(), certificate.get()) <= 0) {
      X509_free(certificate.get());
      return false;
    }
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  return ctx && X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) == 1 &&
         X509_verify_cert(ctx.get()) == 1;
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

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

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
  return StaticCode(std::make_shared<File>(fd), path);
}

std::expected<StaticCode, OSStatus> StaticCode::Self() {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size() - 1);
  if (length <= 0) return std::unexpected(errSecCSNoSuchCode);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errSecCSNoSuchCode);
  return StaticCode(std::make_shared<File>(fd), std::string(target.data(), static_cast<std::size_t>(length)));
}

std::expected<StaticCode, OSStatus> StaticCode::ForProcess(pid_t pid, std::uint64_t startTime) {
  if (pid <= 0 || ProcessStartTime(pid) != startTime) return std::unexpected(errSecCSNoSuchCode);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errSecCSNoSuchCode);
  auto file = std::make_shared<File>(fd);
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  // Still the same process: the descriptor is its executable, not a newcomer's under the same pid.
  if (length <= 0 || ProcessStartTime(pid) != startTime) return std::unexpected(errSecCSNoSuchCode);
  return StaticCode(std::move(file), std::string(target.data(), static_cast<std::size_t>(length)));
}

int StaticCode::descriptor() const { return file_->fd; }

std::optional<std::uint32_t> StaticCode::Flags() const {
  auto record = RecordBeside(path_);
  if (!record) return std::nullopt;
  return record->flags;
}

OSStatus StaticCode::CheckValidity(const Requirement& requirement) const {
  auto record = RecordBeside(path_);
  if (!record) return RecordExists(path_) ? errSecCSSignatureFailed : errSecCSUnsigned;
  std::vector<X509Ptr> chain;
  for (const auto& der : record->chain) {
    chain.push_back(ParseCertificate(der));
    if (!chain.back()) return errSecCSSignatureFailed;
  }
  auto digest = DigestOf(file_->fd);
  if (!digest) return errSecCSSignatureFailed;
  if (!VerifySignature(chain.front().get(), SignedMessage(*digest, record->flags), record->signature)) {
    return errSecCSSignatureFailed;
  }
  std::vector<X509Ptr> intermediates;
  for (std::size_t i = 1; i < chain.size(); ++i) intermediates.push_back(std::move(chain[i]));
  if (!ChainsToAnchor(chain.front().get(), intermediates)) return errSecCSReqFailed;
  if (requirement.leafOrganizationalUnit &&
      LeafOrganizationalUnit(chain.front().get()) != requirement.leafOrganizationalUnit) {
    return errSecCSReqFailed;
  }
  return errSecSuccess;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  auto bytes = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!bytes) return std::nullopt;
  const std::string stat(bytes->begin(), bytes->end());
  // The command name (field 2) may hold spaces and parentheses: count fields after its last ')'.
  std::size_t position = stat.rfind(')');
  if (position == std::string::npos) return std::nullopt;
  int field = 2;
  while (field < 22) {
    position = stat.find(' ', position + 1);
    if (position == std::string::npos) return std::nullopt;
    ++field;
  }
  std::uint64_t value = 0;
  bool any = false;
  for (std::size_t i = position + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(stat[i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return value;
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
  auto digest = DigestOf(fd);
  ::close(fd);
  if (!digest) return std::unexpected("cannot read " + path);
  const std::vector<std::uint8_t> message = SignedMessage(*digest, flags);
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
  const std::string target = path + std::string(kRecordSuffix);
  const std::string staging = target + ".tmp" + std::to_string(::getpid());
  const std::vector<std::uint8_t> bytes = EncodeRecord(record);
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      std::remove(staging.c_str());
      return std::unexpected("cannot write " + staging);
    }
  }
  if (std::rename(staging.c_str(), target.c_str()) != 0) {
    std::remove(staging.c_str());
    return std::unexpected("cannot rename " + staging + " to " + target);
  }
  return {};
}

}  // namespace Platform::CodeSigning
