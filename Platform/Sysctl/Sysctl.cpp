#include "Platform/Sysctl/Sysctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>

#include "Platform/Sysctl/RouteTables.h"

namespace Platform::Sysctl {
namespace {

struct Entry {
  std::vector<int> mib;
  Provider provider;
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
  Table() { entries.emplace(kBootSessionUuidName, Entry{{}, &ReadBootId}); }
};

Table& State() {
  static Table table;
  return table;
}

// sysctl(3)'s copy-out of a value made by `make` (an errno value when there is none). A size query
// answers the size plus `sizeSlack(size)`.
template <class Make>
int Copy(
    Make&& make, void* oldp, std::size_t* oldlenp, const void* newp,
    std::size_t (*sizeSlack)(std::size_t) = [](std::size_t) -> std::size_t { return 0; }) {
  if (newp != nullptr) {
    errno = EPERM;
    return -1;
  }
  if (oldlenp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::expected<Bytes, int> value = make();
  if (!value) {
    errno = value.error();
    return -1;
  }
  if (oldp == nullptr) {
    *oldlenp = value->size() + sizeSlack(value->size());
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

int CopyProvided(const Provider& provider, void* oldp, std::size_t* oldlenp, const void* newp) {
  return Copy(
      [&]() -> std::expected<Bytes, int> {
        std::optional<Bytes> value = provider();
        if (!value) return std::unexpected(ENOENT);
        return std::move(*value);
      },
      oldp, oldlenp, newp);
}

// A routing dump, read from the host at each call. Its size query answers more than the dump holds now,
// as the platform's does, so an entry added before the read still fits.
int RouteValue(std::span<const int> mib, void* oldp, std::size_t* oldlenp, const void* newp) {
  return Copy([&] { return Route::Value(mib); }, oldp, oldlenp, newp,
              [](std::size_t size) -> std::size_t { return size / 2 + 512; });
}

}  // namespace

void SetValue(std::string name, std::vector<int> mib, Bytes value) {
  SetProvider(std::move(name), std::move(mib), [value = std::move(value)] { return std::optional<Bytes>(value); });
}

void SetProvider(std::string name, std::vector<int> mib, Provider provider) {
  Table& t = State();
  std::lock_guard guard(t.lock);
  t.entries.insert_or_assign(std::move(name), Entry{std::move(mib), std::move(provider)});
}

void RemoveValue(std::string_view name) {
  Table& t = State();
  std::lock_guard guard(t.lock);
  if (auto found = t.entries.find(name); found != t.entries.end()) t.entries.erase(found);
}

int ByName(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Provider provider;
  {
    Table& t = State();
    std::lock_guard guard(t.lock);
    auto found = t.entries.find(std::string_view(name));
    if (found == t.entries.end()) {
      errno = ENOENT;
      return -1;
    }
    provider = found->second.provider;
  }
  return CopyProvided(provider, oldp, oldlenp, newp);
}

int ByMib(const int* mib, unsigned count, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t) {
  if (mib == nullptr || count == 0) {
    errno = EINVAL;
    return -1;
  }
  const std::span<const int> wanted(mib, count);
  Provider provider;
  {
    Table& t = State();
    std::lock_guard guard(t.lock);
    for (const auto& [name, entry] : t.entries) {
      if (!entry.mib.empty() && std::equal(entry.mib.begin(), entry.mib.end(), wanted.begin(), wanted.end())) {
        provider = entry.provider;
        break;
      }
    }
  }
  if (!provider && Route::Serves(wanted)) return RouteValue(wanted, oldp, oldlenp, newp);
  if (!provider) {
    errno = ENOENT;
    return -1;
  }
  return CopyProvided(provider, oldp, oldlenp, newp);
}

}  // namespace Platform::Sysctl
