#include "Source/Core/Files/PathWalk.h"

#include "Source/Core/Files/MountType.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <new>
#include <string_view>
#include <vector>

namespace PathWalk {
namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMaxLinks = 40;

// Puts the components of `path` in front of `components`, "." and empty ones left out, except that a
// path ending in "/" or "/." keeps one "." at its end: what it names must be a folder.
void PushComponents(std::deque<std::string>& components, std::string_view path) {
  std::deque<std::string> split;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") split.emplace_back(part);
    at = slash + 1;
  }
  if (path.ends_with('/') || path.ends_with("/.")) split.emplace_back(".");
  components.insert(components.begin(), split.begin(), split.end());
}

// How a walk looks names up and files at: as the kernel's own lookups do, waiting for the file system
// where they must, or through what the kernel holds in its caches (EAGAIN for anything it would have to
// ask a file system not known local), so that no file system that may stall can hold the walker: the
// text of a link that is followed (root's own) is read from its file system only where that cannot
// stall.
enum class Lookup { kWaiting, kCachedOnly };

// Whether the mount that holds `folder` is known to keep its files on a local disk or in the kernel's
// memory, told without asking its file system: a look-up there that leaves the kernel's caches waits on
// no server.
bool OnLocalMount(int folder) {
  const auto type = Files::CachedMountType(folder);
  return type && Files::NeverStalls(*type);
}

// `name` in `folder` opened with `flags` (O_PATH, without following a link at it). The cached walk
// looks only in the kernel's caches, except in a folder on a mount known local: there a name the caches
// do not hold, or a cached look-up the kernel gave up (it does whenever the mount lock moved meanwhile,
// which any user can make it do millions of times a second from a namespace of their own without
// changing a mount), is looked up as the kernel always does, which waits at most for that local disk.
Fd OpenName(int folder, const char* name, int flags, Lookup lookup) {
  if (lookup == Lookup::kCachedOnly) {
    auto cached = OpenCachedOnly(folder, name, flags, 1);
    if (!cached && cached.error() == EAGAIN) {
      if (OnLocalMount(folder)) return Fd(::openat(folder, name, flags));
      cached = OpenCachedOnly(folder, name, flags, kCachedAttempts - 1);
    }
    if (cached) return std::move(*cached);
    // A kernel without cached lookups (before 5.12) looks up as it always does.
    if (cached.error() != ENOSYS && cached.error() != EINVAL) {
      errno = cached.error();
      return Fd();
    }
  }
  return Fd(::openat(folder, name, flags));
}

// The kind, owner and identity of the file `fd`.
int Look(int fd, struct stat* info, Lookup lookup) {
  if (lookup == Lookup::kWaiting) return ::fstat(fd, info);
  struct statx cached {};
  constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kWanted, &cached) != 0) return -1;
  *info = {};
  info->st_mode = cached.stx_mode;
  info->st_uid = cached.stx_uid;
  info->st_ino = cached.stx_ino;
  info->st_dev = makedev(cached.stx_dev_major, cached.stx_dev_minor);
  return 0;
}

bool RootOnly(const struct stat& folder) { return folder.st_uid == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The type (magic number) of the file system that holds `folder`, asked of it. On FUSE (fuseblk too)
// owner and mode are whatever the server says, and a local user can run one through the set-uid mount
// helper: a folder whose file system cannot be told counts as on FUSE.
decltype(statfs::f_type) SystemType(int folder) {
  struct statfs system {};
  return ::fstatfs(folder, &system) == 0 ? system.f_type : FUSE_SUPER_MAGIC;
}

bool OnFuse(int folder) { return SystemType(folder) == FUSE_SUPER_MAGIC; }

// What the file system that holds a link is, as far as following the link goes.
enum class LinkSystem {
  kFuse,      // owner and mode are what its server says: never followed
  kProc,      // a process folder shows what its process chose: followed only in the daemon's own
  kReadable,  // its links' text is read: the walk waits on its file system anyway, or nothing can hold it
  kMayStall,  // any other (a network share): reading a link's text may wait on its server for good
};

// The file system of the folder `folder` that holds the link `link`. The waiting walk asks the file
// system (a FUSE server answers that itself); the cached walk takes the type of the link's mount from
// the kernel's record of the mount or its mount table, asking no file system, and a type it cannot tell
// so counts as one that may stall.
LinkSystem SystemOfLink(int folder, int link, Lookup lookup) {
  if (lookup == Lookup::kWaiting) {
    const auto type = SystemType(folder);
    if (type == FUSE_SUPER_MAGIC) return LinkSystem::kFuse;
    return type == PROC_SUPER_MAGIC ? LinkSystem::kProc : LinkSystem::kReadable;
  }
  const auto type = Files::CachedMountType(link);
  if (!type) return LinkSystem::kMayStall;
  // A FUSE mount's type may carry its server's subtype: "fuse.sshfs", "fuseblk.ntfs".
  if (*type == "fuse" || *type == "fuseblk" || type->starts_with("fuse.") || type->starts_with("fuseblk.") ||
      *type == "virtiofs") {
    return LinkSystem::kFuse;
  }
  if (*type == "proc") return LinkSystem::kProc;
  return Files::NeverStalls(*type) ? LinkSystem::kReadable : LinkSystem::kMayStall;
}

// A folder as the walk entered it.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// A descriptor of its own for the folder `folder` (AT_FDCWD: the current directory), where the walk
// (re)starts: its identity becomes the first of the trail.
std::expected<Fd, int> Reopen(int folder, Lookup lookup, std::vector<Identity>& trail) {
  Fd fd = OpenName(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, lookup);
  struct stat info {};
  if (!fd || Look(fd.get(), &info, lookup) != 0) return std::unexpected(errno);
  trail.assign(1, Identity{info.st_dev, info.st_ino});
  return fd;
}

bool IsFile(int fd, const struct stat& file, Lookup lookup) {
  struct stat info {};
  return Look(fd, &info, lookup) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino;
}

// Where the folder `folder` on procfs lies: the root of its procfs, the daemon's own process folder there
// (/proc/self, /proc/thread-self), or elsewhere: every other process folder shows what its process chose,
// and a user's process that makes itself non-dumpable has its folders and links shown as root's. The
// process folder is the one just below the root, found by going up; the daemon's own is what "self"
// leads to in that same procfs, as /proc may be mounted more than once, for other pid namespaces too.
// procfs never asks a server, so going up waits on nothing.
enum class ProcPlace { kElsewhere, kRoot, kOwnProcess };
ProcPlace PlaceInProc(int folder, Lookup lookup) {
  // The deepest folder holding links is /proc/<pid>/task/<tid>/fd.
  constexpr int kMaxDepth = 8;
  constexpr ino_t kProcRootInode = 1;
  struct stat info {};
  if (Look(folder, &info, lookup) != 0) return ProcPlace::kElsewhere;
  Identity at{info.st_dev, info.st_ino};
  Identity below = at;
  Fd held;
  int current = folder;
  for (int depth = 0;; ++depth) {
    Fd up = OpenName(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, lookup);
    struct stat above {};
    if (!up || Look(up.get(), &above, lookup) != 0) return ProcPlace::kElsewhere;
    const Identity parent{above.st_dev, above.st_ino};
    if (parent.device != at.device || parent == at) {  // `at` is the top of this mount
      if (at.inode != kProcRootInode) return ProcPlace::kElsewhere;
      if (depth == 0) return ProcPlace::kRoot;  // /proc itself: "self", "thread-self", "mounts" lead into our own
      break;
    }
    if (depth == kMaxDepth) return ProcPlace::kElsewhere;
    below = at;
    at = parent;
    held = std::move(up);
    current = held.get();
  }
  Fd self = OpenName(current, "self", O_PATH | O_DIRECTORY | O_CLOEXEC, lookup);
  struct stat own {};
  const bool ours = self && Look(self.get(), &own, lookup) == 0 && Identity{own.st_dev, own.st_ino} == below;
  return ours ? ProcPlace::kOwnProcess : ProcPlace::kElsewhere;
}

// 0 when root's link `link`, in the folder `folder` that only root can change, is a system's own link,
// to be followed; else the errno: ELOOP for a link refused, EAGAIN for one whose text the cached walk
// may not read as a stalled file system would hold it. `byFile` tells a link of the daemon's own process
// folder: it stands for a file the process holds (a descriptor, its current folder), and its text is
// only a name of that file, not always its own (a removed file's is its old path with " (deleted)" after
// it, a name its user may give a file of their choice).
int MayFollow(int folder, int link, Lookup lookup, bool* byFile) {
  *byFile = false;
  switch (SystemOfLink(folder, link, lookup)) {
    case LinkSystem::kFuse:
      return ELOOP;
    case LinkSystem::kProc:
      switch (PlaceInProc(folder, lookup)) {
        case ProcPlace::kRoot:
          return 0;
        case ProcPlace::kOwnProcess:
          *byFile = true;
          return 0;
        case ProcPlace::kElsewhere:
          return ELOOP;
      }
      return ELOOP;
    case LinkSystem::kReadable:
      return 0;
    case LinkSystem::kMayStall:
      return EAGAIN;
  }
  return ELOOP;
}

// Walks `path` from `start`, or from `root` when it starts with "/"; a link to an absolute path starts
// again at `root`, and ".." at `root` stays there. With `anyLast` the last component may be any kind of
// file, else it must be a folder as every other one. `systemRoot`: `root` is the system's root, so a
// link of the daemon's own process folder may lead to its file wherever it lies.
std::expected<Fd, int> Walk(int root, int start, std::string_view path, bool anyLast, Lookup lookup, bool systemRoot) {
  if (path.empty()) return std::unexpected(ENOENT);
  // The system calls would end a name at a NUL and walk on from what comes before it.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  struct stat top {};
  if (Look(root, &top, lookup) != 0) return std::unexpected(errno);
  // The folders entered from the start to the current one: ".." must lead back to the one before, as a
  // folder its user moved elsewhere meanwhile would take ".." wherever the user chose.
  std::vector<Identity> trail;
  auto begun = Reopen(path.front() == '/' ? root : start, lookup, trail);
  if (!begun) return begun;
  Fd fd = std::move(*begun);
  std::deque<std::string> components;
  PushComponents(components, path);
  int links = 0;
  while (!components.empty()) {
    const std::string name = std::move(components.front());
    components.pop_front();
    // "." is the folder reached so far (kept only so that a path ending in "/" must name a folder): it
    // adds nothing to the trail, where the folder twice would take the next ".." for a folder moved.
    if (name == "." || (name == ".." && IsFile(fd.get(), top, lookup))) continue;
    Fd next = OpenName(fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, lookup);
    struct stat info {};
    if (!next || Look(next.get(), &info, lookup) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) {
      const Identity entered{info.st_dev, info.st_ino};
      if (name != "..") {
        trail.push_back(entered);
      } else if (trail.size() > 1) {
        trail.pop_back();
        if (trail.back() != entered) return std::unexpected(ESTALE);
      } else {
        trail.back() = entered;  // above the start: its parent, as the kernel takes it
      }
      fd = std::move(next);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (anyLast && components.empty()) return next;
      return std::unexpected(ENOTDIR);
    }
    // A user's link that root moved into such a folder (a rename of a name the user swapped) stays the
    // user's: only root's own link is followed.
    struct stat folder {};
    if (++links > kMaxLinks || info.st_uid != 0 || Look(fd.get(), &folder, lookup) != 0 || !RootOnly(folder)) {
      return std::unexpected(ELOOP);
    }
    bool byFile = false;
    if (const int refused = MayFollow(fd.get(), next.get(), lookup, &byFile); refused != 0) {
      return std::unexpected(refused);
    }
    if (byFile) {
      // The kernel takes the link to its file (the cached walk cannot: EAGAIN). Under a root folder
      // that file may lie outside it, as the kernel's own walks inside a root refuse such links.
      if (!systemRoot) return std::unexpected(ELOOP);
      Fd file = OpenName(fd.get(), name.c_str(), O_PATH | O_CLOEXEC, lookup);
      struct stat reached {};
      if (!file || Look(file.get(), &reached, lookup) != 0) return std::unexpected(errno);
      if (S_ISLNK(reached.st_mode)) return std::unexpected(ELOOP);  // a descriptor of a link: not followed
      if (!S_ISDIR(reached.st_mode)) {
        if (anyLast && components.empty()) return file;
        return std::unexpected(ENOTDIR);
      }
      trail.assign(1, Identity{reached.st_dev, reached.st_ino});  // ".." leads to its parent, as the kernel's
      fd = std::move(file);
      continue;
    }
    // The link is read through the descriptor just checked, never by its name again.
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(next.get(), "", target, sizeof target);
    if (length < 0) return std::unexpected(errno);
    if (length == 0 || static_cast<std::size_t>(length) >= sizeof target) return std::unexpected(ENAMETOOLONG);
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
      auto again = Reopen(root, lookup, trail);
      if (!again) return again;
      fd = std::move(*again);
    }
    PushComponents(components, text);
  }
  return fd;
}

// Walks `path` from the system's root or the current directory, running out of memory answered as ENOMEM.
std::expected<Fd, int> WalkFromTop(std::string_view path, bool anyLast, Lookup lookup = Lookup::kWaiting) {
  try {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(errno);
    return Walk(root.get(), AT_FDCWD, path, anyLast, lookup, true);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

}  // namespace

std::expected<Fd, int> OpenCachedOnly(int folder, const char* name, int flags, int attempts) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_CACHED;
  for (int attempt = 1;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EAGAIN || attempt >= attempts) return std::unexpected(errno);
  }
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool OnlyRootChanges(int folder) {
  struct stat info {};
  return ::fstat(folder, &info) == 0 && RootOnly(info) && !OnFuse(folder);
}

std::expected<Fd, int> OpenFolder(std::string_view path) { return WalkFromTop(path, false); }

std::expected<Parent, int> OpenParent(std::string_view path) {
  if (path.empty()) return std::unexpected(ENOENT);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(EISDIR);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view(".")
                                  : slash == 0                    ? std::string_view("/")
                                                                  : path.substr(0, slash);
  try {
    auto opened = WalkFromTop(folder, false);
    if (!opened) return std::unexpected(opened.error());
    return Parent{std::move(*opened), std::string(name)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

std::expected<Fd, int> OpenEntry(std::string_view path) { return WalkFromTop(path, true, Lookup::kCachedOnly); }

std::expected<Fd, int> OpenUnder(int root, int start, std::string_view path) {
  try {
    struct stat prefix {};
    struct stat system {};
    const bool systemRoot = ::fstat(root, &prefix) == 0 && ::stat("/", &system) == 0 &&
                            prefix.st_dev == system.st_dev && prefix.st_ino == system.st_ino;
    return Walk(root, start, path, true, Lookup::kWaiting, systemRoot);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
}

namespace {

// The checked regular file `entry` (O_PATH) opened for reading with `flags` added. Reopening it through
// /proc opens that very file, whatever its name leads to now.
std::expected<Fd, int> ReopenChecked(int entry, const struct stat& checked, int flags, struct stat* info) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", entry);
  Fd file(::open(self, O_RDONLY | O_CLOEXEC | flags));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0) return std::unexpected(errno);
  if (opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) return std::unexpected(ESTALE);
  if (info != nullptr) *info = opened;
  return file;
}

}  // namespace

std::expected<Fd, int> OpenRegularFileAt(int folder, const std::string& name, struct stat* info, Fd* leased) {
  if (name.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  Fd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat checked {};
  if (!entry || ::fstat(entry.get(), &checked) != 0) return std::unexpected(errno);
  if (S_ISLNK(checked.st_mode)) return std::unexpected(ELOOP);
  if (S_ISDIR(checked.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(checked.st_mode)) return std::unexpected(EINVAL);
  // O_NONBLOCK: a lease is answered at once, for the caller to wait for it where that holds nobody up.
  auto file = ReopenChecked(entry.get(), checked, O_NONBLOCK, info);
  if (!file && file.error() == EWOULDBLOCK && leased != nullptr) *leased = std::move(entry);
  return file;
}

std::expected<Fd, int> OpenRegularFile(std::string_view path, struct stat* info, Fd* leased) {
  auto parent = OpenParent(path);
  if (!parent) return std::unexpected(parent.error());
  return OpenRegularFileAt(parent->folder.get(), parent->name, info, leased);
}

std::expected<Fd, int> OpenWaitingForLease(int entry, struct stat* info) {
  struct stat checked {};
  if (::fstat(entry, &checked) != 0) return std::unexpected(errno);
  if (!S_ISREG(checked.st_mode)) return std::unexpected(EINVAL);
  return ReopenChecked(entry, checked, 0, info);
}

}  // namespace PathWalk
