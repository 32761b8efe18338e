#pragma once
// Paths that a root program takes from the cloud or the kernel, opened one component at a time.
//
// Such a path often runs through folders a local user owns, and a link the user puts anywhere on it
// (at the last component or higher up) could send root to any file of the system. So every component
// is opened relative to the descriptor of the one before, without following links, and a symbolic link
// is followed only where it lies in a folder that nobody but root can change and root owns it (a
// system's own link such as /var -> /private/var); a link in a folder another user can write, a user's
// link that root moved into a root-only folder, a link in any folder on FUSE (where a user's server
// claims whatever owner and mode it likes), or a link in another process's folder in /proc (which shows
// what that process chose, as root's once it makes itself non-dumpable; the daemon's own, /proc/self,
// is followed, to the very file its process holds as the kernel takes it, never by the text: a removed
// file's text names whatever its user puts at its old name), is refused with ELOOP. ".." is the physical
// parent of the folder reached so far, as the kernel takes it, and must be the folder the walk entered
// before it: a folder that its user moved elsewhere during the walk gives ESTALE, as ".." would lead
// wherever the user put it. Whoever gets a descriptor acts on it afterwards, never on the name again.

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace PathWalk {

// Closes the descriptor it holds unless it was released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// True when only root can change the entries of `folder`: owned by root, writable by neither group nor
// others, and not on FUSE, whose owners and modes are what its server (maybe a local user's) says.
bool OnlyRootChanges(int folder);

// An O_PATH descriptor of the folder `path` (relative: from the current directory), every component
// walked as above, the last one included; or the errno: ELOOP for a refused link (or too many links),
// ESTALE for a folder moved during the walk, ENOENT, ENOTDIR, EACCES, ENAMETOOLONG...
std::expected<Fd, int> OpenFolder(std::string_view path);

// An O_PATH descriptor of whatever `path` names, walked as OpenFolder walks it, the last component
// included (a link there is followed only in a folder that nobody but root can change). The file is
// looked at, never opened: a device's driver does not run, a FIFO's writer is not released. Names and
// attributes are taken from the kernel's caches, and asked of a file system only where its mount is known
// local (a local disk's or the kernel's memory's, as the kernel's record of the mount or its mount table
// tells without asking the file system), so a stalled one (a network share whose server stopped) holds
// no caller: a name the kernel would have to look up or check with any other file system answers EAGAIN,
// and so does root's link on a file system whose server could hold the reading of its text (anything
// but a local one), and so does a link of the daemon's own process folder (/proc/self/cwd), which the
// kernel takes to its file only outside its caches; a link on FUSE is refused (ELOOP) without asking its
// server.
std::expected<Fd, int> OpenEntry(std::string_view path);

// `name` in `folder` opened with `flags` only through what the kernel holds in its caches (EAGAIN for
// anything it would have to ask the file system). The kernel also gives up such a lookup (EAGAIN) when
// the mount lock moved while it looked (any mount of the system changed, in any namespace, or a mount in
// none let go): the lookup is made again, up to `attempts` times in all, so that others' mounts and
// unmounts do not make a name in the caches look as if it were not. ENOSYS or EINVAL: the kernel has no
// cached lookups (before 5.12).
inline constexpr int kCachedAttempts = 4;
std::expected<Fd, int> OpenCachedOnly(int folder, const char* name, int flags, int attempts = kCachedAttempts);

// The folder that holds the last component of `path` (walked as OpenFolder walks it) and that
// component's name, not looked up: the caller opens it relative to `folder`, as it needs it. A path
// whose last component is empty, "." or ".." names a folder, not an entry in one: EISDIR.
struct Parent {
  Fd folder;
  std::string name;
};
std::expected<Parent, int> OpenParent(std::string_view path);

// What `path` names under the folder `root`, walked as above but as if `root` were "/" (a program run
// under a root prefix): a path or a link that starts with "/" starts at `root`, and ".." at `root` stays
// there. A relative path starts at `start`, a folder reached under `root`. A link of the daemon's own
// process folder (/proc/self/fd/N), whose file may lie outside `root`, is refused unless `root` is "/".
// The last component may be any kind of file, a link there followed by the same rule, unless the path
// ends in "/": then it names a folder. An O_PATH descriptor, or the errno as OpenFolder gives it.
std::expected<Fd, int> OpenUnder(int root, int start, std::string_view path);

// `name` in `folder` opened for reading (O_RDONLY | O_NONBLOCK), only when it is a regular file: the
// entry is first opened O_PATH | O_NOFOLLOW and checked, then that same file is reopened, so a FIFO or a
// device is never opened (its driver never runs, a FIFO's writer is never released) and a link is never
// followed. `info` receives the opened file's attributes. ELOOP for a link, EISDIR for a folder, EINVAL
// for any other kind of file.
//
// The open never waits for a lease: a file that another process holds a write lease on (its owner may
// take one with F_SETLEASE whenever nobody else has it open) answers EWOULDBLOCK at once. The attempt
// has started the lease's break: the kernel asks the holder to give it back and takes it away itself
// once /proc/sys/fs/lease-break-time has passed. With `leased`, the checked O_PATH descriptor of such a
// file is handed there, so that Files::LeaseWaits can open that very file once the lease is gone.
std::expected<Fd, int> OpenRegularFileAt(int folder, const std::string& name, struct stat* info, Fd* leased = nullptr);

// OpenParent, then OpenRegularFileAt.
std::expected<Fd, int> OpenRegularFile(std::string_view path, struct stat* info, Fd* leased = nullptr);

// The regular file `entry` (an O_PATH descriptor that OpenRegularFileAt handed out as leased) opened for
// reading, waiting while another process holds a write lease on it: until the holder gives it back or
// the kernel takes it away. While this open waits, the file counts as open for reading, so the holder
// cannot take a new write lease and keep the file from it for good. EINTR when a signal ends the wait.
std::expected<Fd, int> OpenWaitingForLease(int entry, struct stat* info);

}  // namespace PathWalk
