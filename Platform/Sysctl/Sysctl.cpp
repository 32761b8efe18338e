#include "Platform/Sysctl/Sysctl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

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
  if (!provider) {
    errno = ENOENT;
    return -1;
  }
  return Access(provider, writer, oldp, oldlenp, newp, newlen);
}

}  // namespace Platform::Sysctl
