#include "Platform/IORegistry/SysfsServiceSource.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "Platform/Root/Root.h"

namespace Platform::IORegistry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 8192;  // the kernel's uevent buffer is 2048 bytes
constexpr int kMaxDepth = 32;
// Datagrams read per call: a burst (or a flood) is read over several turns of the run loop, whose
// socket stays readable while any is left, instead of holding the loop until it ends.
constexpr int kMaxDatagramsPerRead = 256;
constexpr std::uint32_t kKernelUeventGroups = 1;  // group 1: the kernel's own uevents

// A datagram the kernel sent to its uevent group: a netlink sender of port 0, to that group only.
bool FromKernelGroup(const msghdr& header, const sockaddr_nl& sender) {
  return header.msg_namelen == sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0 &&
         sender.nl_groups == kKernelUeventGroups;
}

void AddClass(std::vector<std::string>& chain, std::string_view name) {
  if (name.empty()) return;
  if (!chain.empty() && chain.back() == name) return;
  chain.emplace_back(name);
}

std::string_view Basename(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Entry EntryForDevice(std::string_view devpath, std::string_view subsystem, std::string_view devtype,
                     std::string_view driver) {
  Entry entry;
  entry.name = std::string(Basename(devpath));
  entry.path = "IOService:" + std::string(devpath);
  AddClass(entry.classChain, driver);
  AddClass(entry.classChain, devtype);
  AddClass(entry.classChain, subsystem);
  for (std::string_view root : kServiceRootChain) AddClass(entry.classChain, root);
  return entry;
}

std::optional<Change> ParseUevent(std::span<const std::uint8_t> message) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  const std::size_t headerEnd = text.find('\0');
  const std::string_view header = text.substr(0, headerEnd);
  const std::size_t at = header.find('@');
  if (at == std::string_view::npos || headerEnd == std::string_view::npos) return std::nullopt;
  std::string_view action, devpath, subsystem, devtype, driver;
  for (std::size_t i = headerEnd + 1; i < text.size();) {
    std::size_t end = text.find('\0', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(i, end - i);
    i = end + 1;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    if (key == "ACTION")
      action = value;
    else if (key == "DEVPATH")
      devpath = value;
    else if (key == "SUBSYSTEM")
      subsystem = value;
    else if (key == "DEVTYPE")
      devtype = value;
    else if (key == "DRIVER")
      driver = value;
  }
  // The header repeats the action and the path; the keys must agree with it.
  if (action != header.substr(0, at) || devpath != header.substr(at + 1) || !devpath.starts_with('/')) {
    return std::nullopt;
  }
  if (action == "add") return Change{NotificationType::kPublish, EntryForDevice(devpath, subsystem, devtype, driver)};
  if (action == "remove") {
    return Change{NotificationType::kTerminate, EntryForDevice(devpath, subsystem, devtype, driver)};
  }
  return std::nullopt;
}

SysfsServiceSource::SysfsServiceSource(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {
  socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (socket_ < 0) return;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kKernelUeventGroups;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(socket_);
    socket_ = -1;
  }
}

std::uint32_t SysfsServiceSource::PortId() const {
  sockaddr_nl own{};
  socklen_t length = sizeof own;
  if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return 0;
  return own.nl_pid;
}

SysfsServiceSource::~SysfsServiceSource() {
  if (socket_ >= 0) close(socket_);
}

std::vector<Entry> SysfsServiceSource::Present() {
  std::vector<Entry> entries = Scan();
  std::lock_guard guard(knownMutex_);
  known_.clear();
  for (const Entry& entry : entries) known_.insert_or_assign(entry.path.value_or(""), entry);
  return entries;
}

std::vector<Entry> SysfsServiceSource::Scan() const {
  std::vector<Entry> entries;
  const fs::path root(sysRoot_);
  std::error_code error;
  fs::recursive_directory_iterator it(root / "devices", fs::directory_options::skip_permission_denied, error);
  for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    if (it.depth() > kMaxDepth) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code statError;
    if (it->is_symlink(statError) || !it->is_directory(statError)) {
      if (it->is_symlink(statError)) it.disable_recursion_pending();
      continue;
    }
    std::ifstream uevent(it->path() / "uevent");
    if (!uevent) continue;
    std::string devtype, driver, line;
    while (std::getline(uevent, line)) {
      if (line.starts_with("DEVTYPE=")) devtype = line.substr(8);
      if (line.starts_with("DRIVER=")) driver = line.substr(7);
    }
    std::error_code linkError;
    const fs::path subsystem = fs::read_symlink(it->path() / "subsystem", linkError);
    const std::string devpath = "/" + it->path().lexically_relative(root).string();
    entries.push_back(
        EntryForDevice(devpath, linkError ? std::string() : subsystem.filename().string(), devtype, driver));
  }
  return entries;
}

ssize_t SysfsServiceSource::Receive(msghdr& header) { return recvmsg(socket_, &header, 0); }

std::vector<Change> SysfsServiceSource::ReadChanges() {
  std::vector<Change> changes;
  bool lost = false;
  std::uint8_t buffer[kMaxMessage];
  for (int read = 0; read < kMaxDatagramsPerRead; ++read) {
    sockaddr_nl sender{};
    iovec io{buffer, sizeof buffer};
    msghdr header{};
    header.msg_name = &sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    const ssize_t n = Receive(header);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {  // uevents were lost; the ones queued after them still come
      lost = true;
      continue;
    }
    if (n < 0) break;  // EAGAIN: all read
    // Only whole messages of the kernel's uevent group: another sender's (or a cut one) is passed by.
    if (!FromKernelGroup(header, sender) || (header.msg_flags & MSG_TRUNC) != 0) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (auto change = ParseUevent(std::span(buffer, static_cast<std::size_t>(n)))) {
      Remember(*change);
      changes.push_back(std::move(*change));
    }
  }
  if (lost) AddMissed(changes);
  return changes;
}

void SysfsServiceSource::Remember(const Change& change) {
  std::lock_guard guard(knownMutex_);
  const std::string& path = change.entry.path.value_or("");
  if (change.type == NotificationType::kPublish) {
    known_.insert_or_assign(path, change.entry);
  } else {
    known_.erase(path);
  }
}

// After lost uevents: what sysfs holds now against what was reported, the differences appended as
// the changes that were missed (terminations first, then publications, each in path order).
void SysfsServiceSource::AddMissed(std::vector<Change>& changes) {
  rescans_.fetch_add(1, std::memory_order_relaxed);
  std::map<std::string, Entry> now;
  for (Entry& entry : Scan()) {
    std::string path = entry.path.value_or("");
    now.insert_or_assign(std::move(path), std::move(entry));
  }
  std::lock_guard guard(knownMutex_);
  for (const auto& [path, entry] : known_) {
    if (!now.contains(path)) changes.push_back(Change{NotificationType::kTerminate, entry});
  }
  for (const auto& [path, entry] : now) {
    if (!known_.contains(path)) changes.push_back(Change{NotificationType::kPublish, entry});
  }
  known_ = std::move(now);
}

std::shared_ptr<NotificationPort> NotificationPort::CreateSystem() {
  return Create(std::make_shared<SysfsServiceSource>(SystemPath("/sys")));
}

}  // namespace Platform::IORegistry
