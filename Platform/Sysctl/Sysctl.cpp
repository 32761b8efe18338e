#include "Platform/Sysctl/Sysctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>

#include "Platform/KernelClient/KernelClient.h"
#include "Platform/Sysctl/RouteTables.h"

namespace Platform::Sysctl {
namespace {

struct Entry {
  std::vector<int> mib;
  Provider provider;
  Writer writer;
};

std::optional<Bytes> ReadBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (!std::getline(in, text) || text.empty()) return std::nullopt;
  Bytes value(text.begin(), text.end());
  value.push_back(0);  // string values carry their terminator, as the kernel's do
  return value;
}

struct Table {
  std::mutex lock;
  std::map<std::string, Entry, std::less<>> entries;
  Table() { entries.emplace(kBootSessionUuidName, Entry{{}, &ReadBootId, {}}); }
};

Table& State() {
  static Table table;
  return table;
}

int Write(const Writer& writer, const void* newp, std::size_t newlen) {
  if (!writer) {
    errno = EPERM;
    return -1;
  }
  const int error = writer(std::span(static_cast<const std::uint8_t*>(newp), newlen));
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int Copy(const Provider& provider, void* oldp, std::size_t* oldlenp) {
  if (oldlenp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::optional<Bytes> value = provider();
  if (!value) {
    errno = ENOENT;
    return -1;
  }
  if (oldp == nullptr) {
    *oldlenp = value->size();
    return 0;
  }
  const std::size_t copied = std::min(*oldlenp, value->size());
  if (copied != 0) std::memcpy(oldp, value->data(), copied);
  *oldlenp = copied;
  if (copied < value->size()) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// A routing dump, read from the host at each call; dumps take no writes. Its size query answers more
// than the dump holds now, as the platform's does, so an entry added before the read still fits.
int RouteValue(std::span<const int> mib, void* oldp, std::size_t* oldlenp, const void* newp) {
  if (newp != nullptr) {
    errno = EPERM;
    return -1;
  }
  std::expected<Bytes, int> value = Route::Value(mib);
  if (!value) {
    errno = value.error();
    return -1;
  }
  if (oldp == nullptr && oldlenp != nullptr) {
    *oldlenp = value->size() + value->size() / 2 + 512;
    return 0;
  }
  return Copy([&] { return std::optional<Bytes>(*value); }, oldp, oldlenp);
}

constexpr const char* kKernelServiceName = "QvSysctl";
constexpr std::uint32_t kReadSelector = 0;
constexpr std::uint32_t kWriteSelector = 1;
// The largest value asked of the kernel service in one read.
constexpr std::size_t kMaxKernelValue = 64 * 1024;

int Fail(int error) {
  errno = error;
  return -1;
}

// Reads or writes `name` through the kernel's sysctl service: ENOENT when none is published.
int KernelByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen) {
  if (newp == nullptr && oldlenp == nullptr) return Fail(EINVAL);
  const io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(kKernelServiceName));
  if (service == MACH_PORT_NULL) return Fail(ENOENT);
  io_connect_t connection = MACH_PORT_NULL;
  const kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &connection);
  IOObjectRelease(service);
  if (opened != KERN_SUCCESS) return Fail(ENOENT);
  struct Closer {
    io_connect_t c;
    ~Closer() { IOServiceClose(c); }
  } closer{connection};
  const std::size_t nameLength = std::strlen(name);

  if (oldp != nullptr || (oldlenp != nullptr && newp == nullptr)) {
    if (oldlenp == nullptr) return Fail(EINVAL);
    const std::size_t capacity = oldp != nullptr ? std::min(*oldlenp, kMaxKernelValue) : 0;
    std::uint64_t scalars[2] = {};
    std::uint32_t scalarCount = 2;
    std::size_t got = capacity;
    if (IOConnectCallMethod(connection, kReadSelector, nullptr, 0, name, nameLength, scalars, &scalarCount, oldp,
                            capacity != 0 ? &got : nullptr) != KERN_SUCCESS ||
        scalarCount != 2) {
      return Fail(EIO);
    }
    if (scalars[0] != 0) return Fail(static_cast<int>(scalars[0]));
    if (oldp == nullptr) {
      *oldlenp = static_cast<std::size_t>(scalars[1]);
    } else {
      if (capacity == 0) got = 0;
      *oldlenp = got;
      if (got < scalars[1]) return Fail(ENOMEM);
    }
  }
  if (newp != nullptr) {
    std::vector<std::uint8_t> input(name, name + nameLength);
    input.insert(input.end(), static_cast<const std::uint8_t*>(newp), static_cast<const std::uint8_t*>(newp) + newlen);
    const std::uint64_t length = nameLength;
    std::uint64_t error = 0;
    std::uint32_t scalarCount = 1;
    if (IOConnectCallMethod(connection, kWriteSelector, &length, 1, input.data(), input.size(), &error, &scalarCount,
                            nullptr, nullptr) != KERN_SUCCESS ||
        scalarCount != 1) {
      return Fail(EIO);
    }
    if (error != 0) return Fail(static_cast<int>(error));
  }
  return 0;
}

// A read when the old value is asked for, then a write when a new one is given.
int Access(const Provider& provider, const Writer& writer, void* oldp, std::size_t* oldlenp, const void* newp,
           std::size_t newlen) {
  if (newp == nullptr) return Copy(provider, oldp, oldlenp);
  if (!provider()) {  // an absent entry takes no writes either
    errno = ENOENT;
    return -1;
  }
  if (!writer) {
    errno = EPERM;
    return -1;
  }
  if ((oldp != nullptr || oldlenp != nullptr) && Copy(provider, oldp, oldlenp) != 0) return -1;
  return Write(writer, newp, newlen);
}

}  // namespace

bool SetWriter(std::string_view name, Writer writer) {
  Table& t = State();
  std::lock_guard guard(t.lock);
  auto found = t.entries.find(name);
  if (found == t.entries.end()) return false;
  found->second.writer = std::move(writer);
  return true;
}

void SetValue(std::string name, std::vector<int> mib, Bytes value) {
  SetProvider(std::move(name), std::move(mib), [value = std::move(value)] { return std::optional<Bytes>(value); });
}

void SetProvider(std::string name, std::vector<int> mib, Provider provider) {
  Table& t = State();
  std::lock_guard guard(t.lock);
  t.entries.insert_or_assign(std::move(name), Entry{std::move(mib), std::move(provider), {}});
}

void RemoveValue(std::string_view name) {
  Table& t = State();
  std::lock_guard guard(t.lock);
  if (auto found = t.entries.find(name); found != t.entries.end()) t.entries.erase(found);
}

int ByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  bool local;
  {
    Table& t = State();
    std::lock_guard guard(t.lock);
    local = t.entries.find(std::string_view(name)) != t.entries.end();
  }
  // Asked without the table's lock: a kernel service in this same process reads the table itself.
  return local ? LocalByName(name, oldp, oldlenp, newp, newlen) : KernelByName(name, oldp, oldlenp, newp, newlen);
}

int LocalByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Provider provider;
  Writer writer;
  {
    Table& t = State();
    std::lock_guard guard(t.lock);
    auto found = t.entries.find(std::string_view(name));
    if (found == t.entries.end()) {
      errno = ENOENT;
      return -1;
    }
    provider = found->second.provider;
    writer = found->second.writer;
  }
  return Access(provider, writer, oldp, oldlenp, newp, newlen);
}

int ByMib(const int* mib, unsigned count, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t newlen) {
  if (mib == nullptr || count == 0) {
    errno = EINVAL;
    return -1;
  }
  const std::span<const int> wanted(mib, count);
  Provider provider;
  Writer writer;
  {
    Table& t = State();
    std::lock_guard guard(t.lock);
    for (const auto& [name, entry] : t.entries) {
      if (!entry.mib.empty() && std::equal(entry.mib.begin(), entry.mib.end(), wanted.begin(), wanted.end())) {
        provider = entry.provider;
        writer = entry.writer;
        break;
      }
    }
  }
  if (!provider && Route::Serves(wanted)) return RouteValue(wanted, oldp, oldlenp, newp);
  if (!provider) {
    errno = ENOENT;
    return -1;
  }
  return Access(provider, writer, oldp, oldlenp, newp, newlen);
}

}  // namespace Platform::Sysctl
