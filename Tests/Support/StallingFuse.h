#pragma once
// A FUSE file system served by a child process of the test (raw protocol over /dev/fuse, mounted with
// mount(2) as root): one folder of regular files, where every request is answered except READ. A read
// waits in the kernel, as on a server that stopped answering, until the test lets reads go or the file
// system is torn down.
//
// A read the server has taken can be ended only by an answer or by the end of the connection: not even
// SIGKILL frees its thread, and a process with such a thread never finishes exiting. So only the child
// holds /dev/fuse, and it dies with the test process (PR_SET_PDEATHSIG): its descriptor closes, which
// aborts the connection and fails every read still waiting, however the test ends. Tearing down does
// the same and unmounts lazily.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "HangBound.h"

namespace TestSupport {

class StallingFuse {
 public:
  struct File {
    std::string name;
    std::string contents;
  };

  // Mounts the files, owned by the local user (65534) with mode 0644, at `mountPoint` (an empty folder).
  StallingFuse(std::string mountPoint, std::vector<File> files)
      : mountPoint_(std::move(mountPoint)), files_(std::move(files)) {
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

  ~StallingFuse() {
    if (control_ >= 0) ::close(control_);  // the child ends, and with it the connection
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  StallingFuse(const StallingFuse&) = delete;
  StallingFuse& operator=(const StallingFuse&) = delete;

  bool Mounted() const { return mounted_; }
  std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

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
  // Answers the reads held so far and every later one with the file's bytes.
  void LetReadsGo() {
    const char go = kLetGo;
    (void)!::write(control_, &go, 1);
  }

 private:
  static constexpr std::uint32_t kMaxIo = 0x20000;
  static constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
  static constexpr char kMounted = 'm';
  static constexpr char kFailed = 'f';
  static constexpr char kHeld = 'h';
  static constexpr char kLetGo = 'g';

  struct Held {
    std::uint64_t unique;
    std::uint64_t node;
    std::uint64_t offset;
    std::uint32_t size;
  };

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
    const std::string options =
        "fd=" + std::to_string(fuse_) + ",rootmode=40755,user_id=0,group_id=0,max_read=" + std::to_string(kMaxIo);
    const bool mounted =
        fuse_ >= 0 && ::mount("stalling", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    Tell(mounted ? kMounted : kFailed);
    if (mounted) Serve();
    ::_exit(0);
  }

  void Tell(char message) { (void)!::write(control_, &message, 1); }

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
          for (const Held& held : held_reads_) AnswerRead(held);
          held_reads_.clear();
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
        const std::string name(body, strnlen(body, length));
        for (std::size_t i = 0; i < files_.size(); ++i) {
          if (in.nodeid != kRoot || files_[i].name != name) continue;
          fuse_entry_out out{};
          out.nodeid = i + 2;
          out.generation = 1;
          out.attr = Attributes(out.nodeid);
          return Reply(in.unique, 0, &out, sizeof out);
        }
        return Reply(in.unique, -ENOENT, nullptr, 0);
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = Attributes(in.nodeid);
        return Reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        return Reply(in.unique, 0, &out, sizeof out);
      }
      case FUSE_READ: {
        fuse_read_in read{};
        std::memcpy(&read, body, std::min(length, sizeof read));
        const Held held{in.unique, in.nodeid, read.offset, read.size};
        if (letGo_) return AnswerRead(held);
        held_reads_.push_back(held);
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

  fuse_attr Attributes(std::uint64_t node) const {
    fuse_attr attr{};
    attr.ino = node;
    attr.uid = 65534;
    attr.gid = 65534;
    attr.blksize = 4096;
    if (node == kRoot) {
      attr.mode = S_IFDIR | 0755;
      attr.nlink = 2;
    } else if (node - 2 < files_.size()) {
      attr.mode = S_IFREG | 0644;
      attr.nlink = 1;
      attr.size = files_[node - 2].contents.size();
      attr.blocks = (attr.size + 511) / 512;
    }
    return attr;
  }

  void AnswerRead(const Held& held) {
    if (held.node - 2 >= files_.size()) return Reply(held.unique, -EIO, nullptr, 0);
    const std::string& contents = files_[held.node - 2].contents;
    const std::size_t from = std::min<std::size_t>(held.offset, contents.size());
    const std::size_t count = std::min<std::size_t>(held.size, contents.size() - from);
    Reply(held.unique, 0, contents.data() + from, count);
  }

  // An answer; one to a request the kernel gave up on (interrupted) fails and is ignored.
  void Reply(std::uint64_t unique, int error, const void* body, std::size_t length) {
    std::vector<char> out(sizeof(fuse_out_header) + length);
    const fuse_out_header header{static_cast<std::uint32_t>(out.size()), error, unique};
    std::memcpy(out.data(), &header, sizeof header);
    if (length != 0) std::memcpy(out.data() + sizeof header, body, length);
    (void)!::write(fuse_, out.data(), out.size());
  }

  std::string mountPoint_;
  std::vector<File> files_;
  pid_t child_ = -1;
  int control_ = -1;  // the test's end, or the child's
  bool mounted_ = false;
  // The test's side.
  std::mutex lock_;
  std::size_t held_ = 0;
  // The child's side.
  int fuse_ = -1;
  std::vector<Held> held_reads_;
  bool letGo_ = false;
};

}  // namespace TestSupport
