#include "Platform/DiskArbitration/MountTableSession.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include "Platform/DiskArbitration/BlockDevice.h"
#include "Platform/DiskArbitration/MountInfo.h"
#include "Platform/Root/Root.h"

namespace Platform::DiskArbitration {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of the appearance time.
constexpr double kSeconds1970To2001 = 978307200.0;

double Now2001() {
  const auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return since1970.count() - kSeconds1970To2001;
}

std::optional<std::string> ReadAll(int fd) {
  if (lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool IsVolumeKey(const std::string& key) { return key.starts_with("DAVolume"); }

std::vector<std::string> ChangedKeys(const Description& before, const Description& after) {
  std::set<std::string> keys;
  for (const auto& [key, value] : before) {
    auto found = after.find(key);
    if (found == after.end() || found->second != value) keys.insert(key);
  }
  for (const auto& [key, value] : after) {
    if (!before.contains(key)) keys.insert(key);
  }
  return {keys.begin(), keys.end()};
}

}  // namespace

MountTableSession::Paths MountTableSession::SystemPaths() {
  return {SystemPath("/proc/self/mountinfo"), SystemPath("/sys"), SystemPath("/dev")};
}

std::shared_ptr<MountTableSession> MountTableSession::Create(Paths paths) {
  const int fd = open(paths.mountInfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct statfs fileSystem {};
  const bool kernelTable = fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
  auto session = std::make_shared<MountTableSession>(std::move(paths), fd, kernelTable);
  session->Refresh();
  return session;
}

std::shared_ptr<Session> CreateSession() { return MountTableSession::Create(MountTableSession::SystemPaths()); }

MountTableSession::MountTableSession(Paths paths, int fd, bool kernelTable)
    : paths_(std::move(paths)), fd_(fd), kernelTable_(kernelTable) {}

MountTableSession::~MountTableSession() {
  {
    std::lock_guard guard(sourceMutex_);
    if (loop_ != nullptr && source_ != 0) loop_->RemoveFd(source_);
    if (watchFd_ >= 0) close(watchFd_);
  }
  close(fd_);
}

std::optional<std::string> MountTableSession::ReadTable() {
  if (kernelTable_) return ReadAll(fd_);
  // A plain file is replaced by renaming a new one into place: the path names the current table.
  const int fd = open(paths_.mountInfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = ReadAll(fd);
  close(fd);
  return text;
}

bool MountTableSession::TableFileChanged() {
  const std::string name = std::filesystem::path(paths_.mountInfo).filename().string();
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(watchFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return changed;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (at + size > n) break;
      if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && name == event->name)) changed = true;
      at += size;
    }
  }
}

void MountTableSession::DidSchedule(RunLoop& loop) {
  {
    std::lock_guard guard(sourceMutex_);
    if (loop_ != nullptr) return;
    loop_ = &loop;
    std::weak_ptr<CallbackSession> weak = weak_from_this();
    if (kernelTable_) {
      // The kernel marks the table changed with a priority event; the data itself is always readable.
      source_ = loop.AddFd(fd_, EPOLLPRI, [weak](std::uint32_t) {
        if (auto self = weak.lock()) static_cast<MountTableSession&>(*self).Refresh();
      });
    } else {
      watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      const std::string folder = std::filesystem::path(paths_.mountInfo).parent_path().string();
      if (watchFd_ >= 0 &&
          inotify_add_watch(watchFd_, folder.empty() ? "." : folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
        source_ = loop.AddFd(watchFd_, EPOLLIN, [weak](std::uint32_t) {
          auto self = std::static_pointer_cast<MountTableSession>(weak.lock());
          if (self && self->TableFileChanged()) self->Refresh();
        });
      }
    }
  }
  // Changes made while the session was not scheduled.
  Refresh();
}

void MountTableSession::WillUnschedule(RunLoop& loop) {
  std::lock_guard guard(sourceMutex_);
  if (loop_ != &loop) return;
  if (source_ != 0) loop.RemoveFd(source_);
  source_ = 0;
  if (watchFd_ >= 0) close(watchFd_);
  watchFd_ = -1;
  loop_ = nullptr;
}

std::vector<Disk> MountTableSession::copyPresentDisks() {
  Refresh();
  std::lock_guard guard(refreshMutex_);
  std::vector<Disk> disks;
  for (const auto& [identity, known] : disks_) disks.emplace_back(identity, known.description, known.wholeDisk);
  return disks;
}

std::map<std::string, MountTableSession::Known> MountTableSession::ReadDisks(
    const std::map<std::string, Known>& previous) {
  std::map<std::string, Known> disks;
  const auto text = ReadTable();
  if (!text) return previous;  // an unreadable table changes nothing
  for (const MountEntry& entry : ParseMountInfo(*text)) {
    const bool block = entry.major != 0;
    if (!block && !IsNetworkFileSystem(entry.fsType)) continue;
    const std::string identity = std::to_string(entry.major) + ":" + std::to_string(entry.minor);
    if (disks.contains(identity)) continue;  // a second mount of the same volume (bind mount)
    Known known;
    known.block = block;
    known.major = entry.major;
    known.minor = entry.minor;
    std::optional<BlockDeviceKeys> device;
    if (block) device = ReadBlockDevice(entry.major, entry.minor, paths_.sysRoot, paths_.devRoot);
    if (device) {
      known.description = device->media;
      known.wholeDisk = device->wholeDisk;
    } else if (block) {
      known.description[std::string(Key::kMediaBSDMajor)] = static_cast<std::int64_t>(entry.major);
      known.description[std::string(Key::kMediaBSDMinor)] = static_cast<std::int64_t>(entry.minor);
    }
    Description& d = known.description;
    d[std::string(Key::kVolumePath)] = Url{entry.mountPoint};
    d[std::string(Key::kVolumeKind)] = entry.fsType;
    d[std::string(Key::kVolumeNetwork)] = IsNetworkFileSystem(entry.fsType);
    if (device && device->volumeLabel) d[std::string(Key::kVolumeName)] = *device->volumeLabel;
    if (device && device->volumeUUID) d[std::string(Key::kVolumeUUID)] = *device->volumeUUID;
    disks.emplace(identity, std::move(known));
  }
  // Block devices no longer mounted stay while sysfs still has them, without their volume keys.
  for (const auto& [identity, known] : previous) {
    if (disks.contains(identity) || !known.block) continue;
    auto device = ReadBlockDevice(known.major, known.minor, paths_.sysRoot, paths_.devRoot);
    if (!device) continue;
    Known unmounted{device->media, device->wholeDisk, true, known.major, known.minor};
    std::erase_if(unmounted.description, [](const auto& entry) { return IsVolumeKey(entry.first); });
    disks.emplace(identity, std::move(unmounted));
  }
  // The appearance time is the first time this session saw the disk.
  const double now = Now2001();
  for (auto& [identity, known] : disks) {
    auto before = previous.find(identity);
    auto time =
        before == previous.end() ? std::nullopt : std::optional(before->second.description.find(Key::kAppearanceTime));
    if (time && *time != before->second.description.end()) {
      known.description[std::string(Key::kAppearanceTime)] = (*time)->second;
    } else {
      known.description[std::string(Key::kAppearanceTime)] = now;
    }
  }
  return disks;
}

void MountTableSession::Refresh() {
  std::lock_guard guard(refreshMutex_);
  std::map<std::string, Known> now = ReadDisks(disks_);
  for (const auto& [identity, known] : disks_) {
    if (!now.contains(identity)) Post(Kind::kDisappeared, Disk(identity, known.description, known.wholeDisk));
  }
  for (const auto& [identity, known] : now) {
    auto before = disks_.find(identity);
    if (before == disks_.end()) {
      Post(Kind::kAppeared, Disk(identity, known.description, known.wholeDisk));
      continue;
    }
    std::vector<std::string> keys = ChangedKeys(before->second.description, known.description);
    if (!keys.empty()) Post(Kind::kChanged, Disk(identity, known.description, known.wholeDisk), std::move(keys));
  }
  disks_ = std::move(now);
}

}  // namespace Platform::DiskArbitration
