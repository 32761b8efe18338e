#pragma once
// Code signing of programs on disk. A file is signed when its detached record "<file>.qvsig"
// (SignatureRecord.h) sits beside it, made by root or by the file's owner. Checking a code against a requirement
// verifies the record's ECDSA signature over the file's SHA-256 and flags with the leaf certificate, the chain against
// the trust anchor under the root, and the requirement's leaf organisational unit. The statuses are the platform's
// code-signing status values, which callers compare and report.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::CodeSigning {

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
// The check could not be made now (the process is out of descriptors or memory, or the check was
// abandoned); it says nothing about the code, and a later check may succeed.
inline constexpr OSStatus errSecCSInternalError = -67048;

// Signature flag of the hardened runtime.
inline constexpr std::uint32_t kSecCodeSignatureRuntime = 0x10000;
inline constexpr std::string_view kRecordSuffix = ".qvsig";
// The trust anchor that "anchor apple generic" names, a PEM certificate under the root prefix.
inline constexpr std::string_view kTrustAnchorPath = "/Library/QV/CodeSigning/TrustAnchor.pem";

// A parsed requirement. Understood: "anchor apple generic", optionally followed by
// "and certificate leaf[subject.OU] = " and a value (quoted or bare); and "anchor apple" alone, which
// the stand-in's single trust anchor satisfies as "anchor apple generic" does.
struct Requirement {
  std::optional<std::string> leafOrganizationalUnit;
  static std::expected<Requirement, OSStatus> FromString(std::string_view text);
};

// Who a process is and what it runs: its start time (clock ticks since boot, /proc/<pid>/stat field
// 22), which tells it apart from a later process with the same pid, and where its program's code, data,
// stack, arguments and environment lie (fields 26-28 and 45-51), which every exec lays out anew. The
// layout reads as zeros to a reader not allowed to trace the process. The layout of a program copied
// whole is the original's, so the executable file (device and inode) is part of the identity too; zeros
// when it cannot be looked at (a process that has exited).
struct ProcessIdentity {
  std::uint64_t startTime = 0;
  std::array<std::uint64_t, 10> image{};
  std::uint64_t executableDevice = 0;
  std::uint64_t executableInode = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The size and SHA-256 of all of a code's bytes, as its caller read them itself.
struct ContentDigest {
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
};

struct SignatureRecord;

// Whether a signature record owned by `recordOwner` speaks for a program owned by `programOwner`. A
// record counts only when root made it (root may sign anything) or the program's owner did (who could
// replace the program itself anyway). Any other user could only lie about a program that is not theirs,
// in a folder where they may add names (a sticky temporary folder, a group's share): their record is as
// if absent, never read and never waited for.
bool RecordSpeaksFor(uid_t recordOwner, uid_t programOwner);

// The signature record of the program named `programName` in `folder` (a folder's descriptor, O_PATH
// will do), opened for reading without waiting, only when it speaks for the program (owned by
// `programOwner`, see RecordSpeaksFor). The entry is looked at first (O_PATH | O_NOFOLLOW, from
// `folder`): a record of anyone else is answered ENOENT, as if there were none, without being opened,
// so it is neither read nor waited for, and its owner's lease on it is not even asked back; so is a file
// system mounted over the record's name, told without asking its server. Otherwise
// that very file is opened (never by its name again); one that is no longer what was looked at (its
// owner changed in between) is refused with ESTALE. ELOOP for a link, EISDIR for a folder, EINVAL for
// any other kind of file (a FIFO, a device); EWOULDBLOCK when a write lease is held on it (the attempt
// has asked for it back), the checked O_PATH descriptor then handed to `leased` (the caller's to close)
// when one is given, so that the caller may wait for the lease where that holds nobody up.
std::expected<int, int> OpenRecordBeside(int folder, std::string_view programName, uid_t programOwner,
                                         int* leased = nullptr);

// A program file, held open: a process's executable is the file that process runs, even when its path
// is replaced later. Its signature record is held too: the one beside the file when the code was found
// (for a code found by path, in the folder the path names then), so every question about the code is
// answered from one record, whatever is renamed over its name afterwards.
class StaticCode {
 public:
  static std::expected<StaticCode, OSStatus> AtPath(const std::string& path);
  // A program file its caller opened (`file`, taken over) with the record beside it, which the caller
  // opened from the same folder descriptor (`record`, taken over; OpenRecordBeside), or the errno of that
  // open (ENOENT: there is none). Neither is looked up by name again, so a name that a user can change
  // decides nothing; a record that does not speak for the file (RecordSpeaksFor) counts as none.
  // errSecCSInternalError without memory (both descriptors are closed).
  static std::expected<StaticCode, OSStatus> OfOpenFile(int file, std::expected<int, int> record, std::string path);
  // The calling process's executable.
  static std::expected<StaticCode, OSStatus> Self();
  // The executable of process `pid`, which must be `identity` both before and after it is opened, so
  // neither a reused pid nor a process that has exec'd another program since is mistaken for the
  // process that was meant (errSecCSNoSuchCode).
  static std::expected<StaticCode, OSStatus> ForProcess(pid_t pid, const ProcessIdentity& identity);

  const std::string& path() const { return path_; }
  // The open file this code is (valid while the code lives): a caller that reads the code itself reads
  // it here, so what it reads is what CheckValidity examines even when the path is replaced meanwhile.
  int descriptor() const;
  // The record's signature flags, read without validating anything; none when the code has no
  // readable record (unsigned).
  std::optional<std::uint32_t> Flags() const;
  // errSecSuccess when the code is validly signed and satisfies `requirement`; errSecCSUnsigned
  // without a record, errSecCSSignatureFailed when the record or signature does not match the file,
  // errSecCSReqFailed when the chain or leaf fails the requirement, errSecCSInternalError when the
  // check could not be made now. The record is proven before the file is read, and no more of the file
  // is read than its signer signed.
  OSStatus CheckValidity(const Requirement& requirement) const;
  // The same check for bytes the caller read itself through descriptor(): the record is proven as
  // above, then compared with `content` instead of the file being read again, so the verdict is about
  // exactly the bytes the caller read.
  OSStatus CheckValidity(const Requirement& requirement, const ContentDigest& content) const;
  // A check of this code gives up (errSecCSInternalError) once `abandoned` is set.
  void abandonWhen(std::shared_ptr<const std::atomic<bool>> abandoned) { abandoned_ = std::move(abandoned); }

 private:
  struct File;
  StaticCode(std::shared_ptr<File> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  // The code's record: errSecCSUnsigned without one (or with one that does not speak for the code),
  // errSecCSSignatureFailed for one that is no well-formed record file, errSecCSInternalError when it
  // cannot be read now.
  std::expected<SignatureRecord, OSStatus> Record() const;
  // The record, proven whole (signature, chain, requirement) before anything of the file is read.
  std::expected<SignatureRecord, OSStatus> ProvenRecord(const Requirement& requirement) const;
  std::shared_ptr<File> file_;
  std::string path_;
  std::shared_ptr<const std::atomic<bool>> abandoned_;
};

// The identity of process `pid`, or none when it does not exist (or cannot be read now).
std::optional<ProcessIdentity> IdentityOfProcess(pid_t pid);
// The start time of process `pid` (clock ticks since boot), or none when it does not exist.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// Signs `path`: writes "<path>.qvsig" with `flags`, the chain of the PEM file `chainPath` (leaf first)
// and an ECDSA signature made with the PEM private key `keyPath`, through a staging file made anew beside
// it (never a name a user could have placed there first), renamed over the record. An error text on
// failure.
std::expected<void, std::string> SignFile(const std::string& path, const std::string& keyPath,
                                          const std::string& chainPath, std::uint32_t flags);

}  // namespace Platform::CodeSigning
