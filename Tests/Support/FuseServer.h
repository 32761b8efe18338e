#pragma once
// A FUSE file system for tests, served by a child process of the test over the raw protocol (/dev/fuse,
// mounted with mount(2) as root). Its root folder (mode 0755) holds regular files (0644) and symbolic
// links, all owned by whom the test names: on FUSE the attributes are whatever the server says. What it
// answers is the test's choice:
//   kNothing      no request, not even the first: every call on the mount waits, as on a network file
//                 system whose server stopped or a user's server that holds every request;
//   kAllButReads  every request but READ: a read waits until LetReadsGo;
//   kAll          every request;
//   kAllButLinkTexts  every request but READLINK, which waits until the connection ends; names and
//                 attributes are given to be kept in the kernel's caches for an hour, as a server that
//                 wants its look-ups cached does.
// With `othersMayEnter` the mount is open to every user (allow_other), as a user's own server may be
// where the system allows it; otherwise only root may enter it. HoldAttributes makes the server stop
// answering GETATTR from then on (the kernel asks again on every look at a file: nothing is cached),
// HoldOpens the OPEN of a file.
//
// A request the server has taken can be ended only by an answer or by the end of the connection: not
// even SIGKILL frees a thread waiting on it, and a process with such a thread never finishes exiting.
// So only the child holds /dev/fuse, and it dies with the thread that made the server
// (PR_SET_PDEATHSIG): its descriptor closes, which aborts the connection and fails every call still
// waiting, however the test ends. Release does the same at once; the end of the object also unmounts
// lazily. Make it after the folder that holds it, so it is unmounted first.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tests/Support/HangBound.h"

namespace TestSupport {

class FuseServer {
 public:
  enum Answers { kNothing, kAllButReads, kAll, kAllButLinkTexts };

  struct Entry {
    enum Kind { kFile, kLink };
    std::string name;
    std::string text;  // a file's bytes, or a link's target
    Kind kind = kFile;
    // A file's size as its attributes give it, when not its text's: a larger one makes a file that says
    // it holds more than its reads serve (they end at the text's end). Such a file is opened for direct
    // I/O, so the kernel neither caches its pages nor trims its size to what a short read served.
    std::optional<std::uint64_t> reportedSize = std::nullopt;
    std::optional<uid_t> owner = std::nullopt;  // the owner the server gives this entry, when not the mount's
  };

  // Mounts the root folder holding `entries`, everything owned by `owner`, at `mountPoint` (an empty
  // folder).
  FuseServer(std::string mountPoint, Answers answers, std::vector<Entry> entries = {}, uid_t owner = 65534,
             bool othersMayEnter = false)
      : mountPoint_(std::move(mountPoint)),
        answers_(answers),
        entries_(std::move(entries)),
        owner_(owner),
        othersMayEnter_(othersMayEnter) {
    letGo_ = answers_ == kAll || answers_ == kAllButLinkTexts;
    heldReads_.reserve(64);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const pid_t parent = ::getpid();
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ends[0]);
      ServeInChild(parent, ends[1]);
    }
    ::close(ends[1]);
    control_ = ends[0];
    if (child_ < 0) return;
    char answer = 0;
    mounted_ = Receive(&answer, std::chrono::steady_clock::now() + kHangBound) && answer == kMounted;
  }

  ~FuseServer() {
    Release();
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  FuseServer(const FuseServer&) = delete;
  FuseServer& operator=(const FuseServer&) = delete;

  bool Mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

  // Ends the connection: every call still waiting on the mount fails at once, and so does every later one.
  void Release() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

  // True when `done` was ready within the hang bound; past it the connection is ended, so `done` is
  // ready on return either way.
  template <class T>
  bool ReadyWithoutWaiting(std::future<T>& done) {
    const bool inTime = done.wait_for(kHangBound) == std::future_status::ready;
    Release();
    done.wait();
    return inTime;
  }

  // READ requests held so far.
  std::size_t HeldReads() {
    std::lock_guard guard(lock_);
    char message;
    while (Receive(&message, std::chrono::steady_clock::now())) {
    }
    return held_;
  }
  // False when fewer than `count` reads were held within the hang bound.
  bool WaitForHeldReads(std::size_t count) {
    std::lock_guard guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    char message;
    while (held_ < count) {
      if (!Receive(&message, deadline)) return false;
    }
    return true;
  }
  // Holds every GETATTR (every OPEN of a file) from now on, until the connection ends; false when the
  // server did not confirm it within the hang bound.
  bool HoldAttributes() { return Hold(kHoldAttributes); }
  bool HoldOpens() { return Hold(kHoldOpens); }
  // Answers the reads held so far and every later one with the file's bytes.
  void LetReadsGo() {
    const char go = kLetGo;
    (void)!::write(control_, &go, 1);
  }

 private:
  static constexpr std::uint32_t kMaxIo = 0x20000;
  static constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
  static constexpr std::uint64_t kFirstEntry = kRoot + 1;
  static constexpr char kMounted = 'm';
  static constexpr char kFailed = 'f';
  static constexpr char kHeld = 'h';
  static constexpr char kLetGo = 'g';
  static constexpr char kHoldAttributes = 'a';
  static constexpr char kHoldOpens = 'o';

  struct Held {
    std::uint64_t unique;
    std::uint64_t node;
    std::uint64_t offset;
    std::uint32_t size;
  };

  bool Hold(char what) {
    std::lock_guard guard(lock_);
    if (::write(control_, &what, 1) != 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    char message = 0;
    while (message != what) {
      if (!Receive(&message, deadline)) return false;
    }
    return true;
  }

  // One message from the child, waiting until `deadline`; a held read is counted.
  bool Receive(char* message, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wait{control_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || ::read(control_, message, 1) != 1) return false;
      if (*message == kHeld) ++held_;
      return true;
    }
  }

  // The child: holds the only descriptor of the connection, and serves it until the test goes.
  [[noreturn]] void ServeInChild(pid_t parent, int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    if (control != 3) {
      ::dup2(control, 3);
      control = 3;
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);  // no descriptor of the test stays open in the child
    control_ = control;
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    char options[128];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40755,user_id=0,group_id=0,max_read=%u%s", fuse_, kMaxIo,
                  othersMayEnter_ ? ",allow_other" : "");
    const bool mounted = fuse_ >= 0 && ::mount("test", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options) == 0;
    Tell(mounted ? kMounted : kFailed);
    if (mounted) answers_ == kNothing ? WaitForTheTest() : Serve();
    ::_exit(0);
  }

  void Tell(char message) { (void)!::write(control_, &message, 1); }

  // /dev/fuse is never read: the kernel's first request stays unanswered and every later one waits.
  void WaitForTheTest() {
    char command;
    while (::read(control_, &command, 1) > 0 || errno == EINTR) {
    }
  }

  void Serve() {
    std::vector<char> buffer(kMaxIo + 0x1000);
    for (;;) {
      pollfd waits[2] = {{fuse_, POLLIN, 0}, {control_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) {
        char command = 0;
        if (::read(control_, &command, 1) != 1) return;  // the test went
        if (command == kLetGo) {
          letGo_ = true;
          for (const Held& held : heldReads_) AnswerRead(held);
          heldReads_.clear();
        } else if (command == kHoldAttributes || command == kHoldOpens) {
          (command == kHoldAttributes ? holdAttributes_ : holdOpens_) = true;
          Tell(command);
        }
        continue;
      }
      const ssize_t got = ::read(fuse_, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;  // ENOENT: interrupted request
        return;                                                              // ENODEV: unmounted
      }
      if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
      fuse_in_header header;
      std::memcpy(&header, buffer.data(), sizeof header);
      Handle(header, buffer.data() + sizeof header, static_cast<std::size_t>(got) - sizeof header);
    }
  }

  const Entry* Find(std::uint64_t node) const {
    return node >= kFirstEntry && node - kFirstEntry < entries_.size() ? &entries_[node - kFirstEntry] : nullptr;
  }

  void Handle(const fuse_in_header& in, const char* body, std::size_t length) {
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_write = kMaxIo;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        return Reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_LOOKUP: {
        const std::string_view name(body, strnlen(body, length));
        for (std::size_t i = 0; in.nodeid == kRoot && i < entries_.size(); ++i) {
          if (entries_[i].name != name) continue;
          fuse_entry_out out{};
          out.nodeid = kFirstEntry + i;
          out.generation = 1;
          out.entry_valid = out.attr_valid = KeptFor();
          out.attr = Attributes(out.nodeid);
          return Reply(in.unique, 0, &out, sizeof out);
        }
        return Reply(in.unique, -ENOENT, nullptr, 0);
      }
      case FUSE_GETATTR: {
        if (holdAttributes_) return;  // held until the connection ends
        if (in.nodeid != kRoot && Find(in.nodeid) == nullptr) return Reply(in.unique, -ENOENT, nullptr, 0);
        fuse_attr_out out{};
        out.attr_valid = KeptFor();
        out.attr = Attributes(in.nodeid);
        return Reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_READLINK: {
        const Entry* link = Find(in.nodeid);
        if (link == nullptr || link->kind != Entry::kLink) return Reply(in.unique, -EINVAL, nullptr, 0);
        if (answers_ == kAllButLinkTexts) return;  // held until the connection ends
        return Reply(in.unique, 0, link->text.data(), link->text.size());
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        return Reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_OPEN:
        if (holdOpens_) return;  // held until the connection ends
        [[fallthrough]];
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        const Entry* entry = Find(in.nodeid);
        if (entry != nullptr && entry->reportedSize) out.open_flags = FOPEN_DIRECT_IO;
        return Reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, body, std::min(length, sizeof read));
        const Held held{in.unique, in.nodeid, read.offset, read.size};
        if (letGo_) return AnswerRead(held);
        heldReads_.push_back(held);
        return Tell(kHeld);
      }
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
      case FUSE_DESTROY:
        return Reply(in.unique, 0, nullptr, 0);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:  // a held read stays held
        return;
      default:
        return Reply(in.unique, -ENOSYS, nullptr, 0);
    }
  }

  // Seconds the kernel keeps a name or attributes before it asks again.
  std::uint64_t KeptFor() const { return answers_ == kAllButLinkTexts ? 3600 : 0; }

  fuse_attr Attributes(std::uint64_t node) const {
    fuse_attr attr{};
    attr.ino = node;
    const Entry* entry = Find(node);
    attr.uid = entry != nullptr && entry->owner ? *entry->owner : owner_;
    attr.gid = attr.uid;
    attr.blksize = 4096;
    attr.nlink = 1;
    if (entry == nullptr) {
      attr.mode = S_IFDIR | 0755;
      attr.nlink = 2;
    } else if (entry->kind == Entry::kLink) {
      attr.mode = S_IFLNK | 0777;
      attr.size = entry->text.size();
    } else {
      attr.mode = S_IFREG | 0644;
      attr.size = entry->reportedSize.value_or(entry->text.size());
      attr.blocks = (attr.size + 511) / 512;
    }
    return attr;
  }

  void AnswerRead(const Held& held) {
    const Entry* file = Find(held.node);
    if (file == nullptr || file->kind != Entry::kFile) return Reply(held.unique, -EIO, nullptr, 0);
    const std::size_t from = std::min<std::size_t>(held.offset, file->text.size());
    const std::size_t count = std::min<std::size_t>(held.size, file->text.size() - from);
    Reply(held.unique, 0, file->text.data() + from, count);
  }

  // An answer; one to a request the kernel gave up on (interrupted) fails and is ignored.
  void Reply(std::uint64_t unique, int error, const void* body, std::size_t length) {
    fuse_out_header header{static_cast<std::uint32_t>(sizeof header + length), error, unique};
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), length}};
    (void)!::writev(fuse_, parts, length != 0 ? 2 : 1);
  }

  std::string mountPoint_;
  Answers answers_;
  std::vector<Entry> entries_;
  uid_t owner_;
  bool othersMayEnter_;
  pid_t child_ = -1;
  int control_ = -1;  // the test's end, or the child's
  bool mounted_ = false;
  // The test's side.
  std::mutex lock_;
  std::size_t held_ = 0;
  // The child's side.
  int fuse_ = -1;
  std::vector<Held> heldReads_;
  bool letGo_ = false;
  bool holdAttributes_ = false;
  bool holdOpens_ = false;
};

}  // namespace TestSupport
