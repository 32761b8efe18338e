#include "Platform/IORegistry/SysfsServiceSource.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "Platform/Root/Root.h"

namespace Platform::IORegistry {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 8192;  // the kernel's uevent buffer is 2048 bytes
constexpr int kMaxDepth = 32;
constexpr int kScanWalks = 3;
constexpr std::string_view kScannedPaths = "IOService:/devices/";  // the services a scan lists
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
  // After the socket is bound: a device that changes meanwhile is then also in the uevents queued.
  if (std::optional<std::vector<Entry>> entries = Scan()) {
    std::lock_guard guard(knownMutex_);
    Seed(*entries);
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

// A registration's list of the present devices is its own: what every registration was told stays
// in `known_` (the first scan, then the changes read), so a later list neither hides a loss from the
// earlier registrations nor races the changes read meanwhile. Only a source whose first scan failed
// takes its first list from here.
std::vector<Entry> SysfsServiceSource::Present() {
  std::optional<std::vector<Entry>> entries = Scan();
  if (!entries) return {};
  std::lock_guard guard(knownMutex_);
  if (!seeded_) Seed(*entries);
  return std::move(*entries);
}

void SysfsServiceSource::Seed(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) known_.try_emplace(entry.path.value_or(""), entry);
  seeded_ = true;
}

namespace {

std::optional<std::vector<Entry>> WalkDevices(const fs::path& root) {
  std::vector<Entry> entries;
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
  // A walk cut short (or never begun) lists only some devices, not which ones are gone.
  if (error) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<std::vector<Entry>> SysfsServiceSource::Scan() const {
  // A device removed while the walk passes it cuts the walk short: a few more walks get past that.
  for (int walk = 0; walk < kScanWalks; ++walk) {
    if (auto entries = WalkDevices(fs::path(sysRoot_))) return entries;
  }
  return std::nullopt;
}

ssize_t SysfsServiceSource::Receive(msghdr& header) { return recvmsg(socket_, &header, 0); }

std::vector<Change> SysfsServiceSource::ReadChanges() {
  std::vector<Change> changes;
  bool drained = false;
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
      rescanPending_ = true;
      continue;
    }
    if (n < 0) {  // EAGAIN: all read
      drained = true;
      break;
    }
    // Only whole messages of the kernel's uevent group: another sender's (or a cut one) is passed by.
    if (!FromKernelGroup(header, sender) || (header.msg_flags & MSG_TRUNC) != 0) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (auto change = ParseUevent(std::span(buffer, static_cast<std::size_t>(n))))
      Remember(std::move(*change), changes);
  }
  // The uevents still queued are older than a scan made now: it waits until they are read, so none of
  // them is reported again after it. A scan that failed is made again at the next read.
  if (rescanPending_ && drained && AddMissed(changes)) rescanPending_ = false;
  return changes;
}

namespace {

bool Within(const std::vector<std::string>& some, const std::vector<std::string>& all) {
  return std::ranges::all_of(some, [&](const std::string& name) { return std::ranges::find(all, name) != all.end(); });
}

// The same device described twice: an add's uevent comes before a driver is bound, so a chain that
// lacks only a name of the other (the driver) describes the same service; another device type or
// subsystem under the path is another device.
bool SameService(const Entry& a, const Entry& b) {
  return a.name == b.name && (Within(a.classChain, b.classChain) || Within(b.classChain, a.classChain));
}

}  // namespace

// A change read is reported in the terms of what was reported before: a remove (whose uevent no longer
// names the driver) terminates the service that was published, and an add under a path known with
// another description (its remove was lost) first terminates the service known there.
void SysfsServiceSource::Remember(Change change, std::vector<Change>& changes) {
  std::lock_guard guard(knownMutex_);
  const std::string path = change.entry.path.value_or("");
  const auto known = known_.find(path);
  if (change.type == NotificationType::kPublish) {
    if (known != known_.end() && !SameService(known->second, change.entry)) {
      changes.push_back(Change{NotificationType::kTerminate, known->second});
    }
    known_.insert_or_assign(path, change.entry);
  } else if (known != known_.end()) {
    change.entry = std::move(known->second);
    known_.erase(known);
  }
  changes.push_back(std::move(change));
}

// After lost uevents: what sysfs holds now against what was reported, the differences appended as
// the changes that were missed (terminations first, then publications, each in path order). A device
// found under a known path with another description was removed and added again: both are reported.
// False when sysfs could not be scanned: nothing is reported and what is known stays.
bool SysfsServiceSource::AddMissed(std::vector<Change>& changes) {
  std::optional<std::vector<Entry>> scanned = Scan();
  if (!scanned) return false;
  rescans_.fetch_add(1, std::memory_order_relaxed);
  std::map<std::string, Entry> now;
  for (Entry& entry : *scanned) {
    std::string path = entry.path.value_or("");
    now.insert_or_assign(std::move(path), std::move(entry));
  }
  std::lock_guard guard(knownMutex_);
  for (const auto& [path, entry] : known_) {
    // An object outside the devices folder (a module, a driver) is not scanned: it stays as reported.
    if (!path.starts_with(kScannedPaths)) {
      now.try_emplace(path, entry);
      continue;
    }
    const auto found = now.find(path);
    if (found == now.end() || !SameService(found->second, entry)) {
      changes.push_back(Change{NotificationType::kTerminate, entry});
    }
  }
  for (const auto& [path, entry] : now) {
    const auto found = known_.find(path);
    if (found == known_.end() || !SameService(found->second, entry)) {
      changes.push_back(Change{NotificationType::kPublish, entry});
    }
  }
  known_ = std::move(now);
  seeded_ = true;
  return true;
}

std::shared_ptr<NotificationPort> NotificationPort::CreateSystem() {
  return Create(std::make_shared<SysfsServiceSource>(SystemPath("/sys")));
}

}  // namespace Platform::IORegistry
