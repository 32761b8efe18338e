#include "Source/StorageManager/SimpleStore.h"

#include "CoreUtils/Log.h"
#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLockWithin.h"
#include "Source/utils/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::atomic<bool> gControlToolDomain{false};

// The operations the store's log records name: the set, and the write of the whole store within it.
constexpr const char* kSetValue = "setValue(_:for:)";
constexpr const char* kWriteStore = "writeStore(_:at:)";

NSError FileError(std::int64_t code, const std::string& path, int errnum) {
  NSError error{NSCocoaErrorDomain, code, {}};
  error.userInfo[NSFilePathErrorKey] = path;
  if (errnum != 0) error.userInfo[NSLocalizedDescriptionKey] = path + ": " + std::strerror(errnum);
  return error;
}

NSError ReadError(const std::string& path, int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return FileError(SimpleStore::kFileReadNoSuchFileError, path, errnum);
    case EACCES:
    case EPERM:
      return FileError(SimpleStore::kFileReadNoPermissionError, path, errnum);
    default:
      return FileError(SimpleStore::kFileReadUnknownError, path, errnum);
  }
}

NSError WriteError(const std::string& path, int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
      return FileError(SimpleStore::kFileWriteNoPermissionError, path, errnum);
    case ENOSPC:
    case EDQUOT:
      return FileError(SimpleStore::kFileWriteOutOfSpaceError, path, errnum);
    case EROFS:
      return FileError(SimpleStore::kFileWriteVolumeReadOnlyError, path, errnum);
    default:
      return FileError(SimpleStore::kFileWriteUnknownError, path, errnum);
  }
}

// The store's dictionary as the file holds it. A missing file is the no-such-file error.
std::expected<QVMPlistNode, NSError> ReadStore(const std::string& path) {
  auto bytes = QVMReadWholeFile(path);
  if (!bytes) return std::unexpected(ReadError(path, bytes.error()));
  return SimpleStore::parseStore(*bytes, path);
}

// Holds the exclusive advisory lock that serialises the sets of both programs until destroyed. The
// lock file, "<store>.rootlock", is made by root with mode 0600 in the install folder, where only root
// creates files, and is only ever locked, never written: no one else can open it, so no one else can
// hold its lock. A file there that others could open (another owner's, or one with a looser mode) is
// not locked but refused, since a descriptor someone opened on it may hold it for ever;
// so is a symbolic link (never followed: root would create or lock whatever it names), a FIFO, a
// directory or a device. Nothing found there is removed, since a name taken away while another
// process holds its lock would let two writers in at once. "<store>.lock", which earlier versions made
// readable by everyone, is no longer used. Root's own holders are waited for at most kQVMLockWait.
class StoreLock {
 public:
  static std::expected<StoreLock, NSError> Take(const std::string& path, std::uint64_t waitTicks) {
    const std::string lockPath = path + ".rootlock";
    std::string refusal;
    const int fd = Open(lockPath, refusal);
    if (fd < 0) {
      const int error = errno;
      if (refusal.empty()) refusal = std::strerror(error);
      Log::error([&] { return "Cannot use the store lock file " + lockPath + ": " + refusal; }, kSetValue);
      NSError failure = WriteError(lockPath, error);
      failure.userInfo[NSLocalizedDescriptionKey] = lockPath + ": " + refusal;
      return std::unexpected(failure);
    }
    if (const int error = QVMLockWithin(fd, waitTicks); error != 0) {
      ::close(fd);
      const std::string reason = error == EWOULDBLOCK ? "still held by another writer after " +
                                                            std::to_string(waitTicks / Platform::kTicksPerSecond) +
                                                            " s; the set is given up"
                                                      : std::strerror(error);
      Log::error([&] { return "Cannot take the store lock " + lockPath + ": " + reason; }, kSetValue);
      NSError failure = WriteError(lockPath, error);
      failure.userInfo[NSLocalizedDescriptionKey] = lockPath + ": " + reason;
      return std::unexpected(failure);
    }
    return StoreLock(fd);
  }
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  // The descriptor of the lock file, created when missing; -1 with errno otherwise (ELOOP for a link,
  // EISDIR for a directory, EINVAL for any other object that is no regular file, EPERM with `refusal`
  // for a file others could open).
  static int Open(const std::string& lockPath, std::string& refusal) {
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
      error = errno;
    } else if (!S_ISREG(info.st_mode)) {
      error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    } else if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
      // Owner and mode belong to the file, not to a name: a second name (a backup's hard link, or a
      // user's where hard links are not protected) lets no one else open it.
      error = EPERM;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      refusal = "others could hold it (owner " + std::to_string(info.st_uid) + ", mode " + mode + ")";
    }
    if (error != 0) {
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  int fd_;
};

plist_t NodeFor(const SimpleStore::Value& value) {
  return std::visit(
      [](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(v.c_str());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return plist_new_uint(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(v);
        } else {
          return plist_new_bool(v ? 1 : 0);
        }
      },
      value);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> SimpleStoreRead(plist_t node, std::vector<std::uint8_t>*) {
  if (plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  std::uint64_t length = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
  if (bytes == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

std::optional<std::string> SimpleStoreRead(plist_t node, std::string*) { return QVMPlistString(node); }

std::optional<std::int64_t> SimpleStoreRead(plist_t node, std::int64_t*) {
  if (plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return static_cast<std::int64_t>(value);
}

std::optional<double> SimpleStoreRead(plist_t node, double*) {
  if (plist_get_node_type(node) == PLIST_REAL) {
    double value = 0;
    plist_get_real_val(node, &value);
    return value;
  }
  if (auto integer = SimpleStoreRead(node, static_cast<std::int64_t*>(nullptr))) return static_cast<double>(*integer);
  return std::nullopt;
}

std::optional<bool> SimpleStoreRead(plist_t node, bool*) {
  if (plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::string SimpleStore::rawValue(Keys key) {
  switch (key) {
    case Keys::groupingTags:
      return "groupingTags";
  }
  return {};
}

void SimpleStore::useControlToolErrorDomain(bool controlTool) { gControlToolDomain.store(controlTool); }

std::string SimpleStore::storeErrorDomain() {
  return gControlToolDomain.load() ? kControlToolErrorDomain : kDaemonErrorDomain;
}

SimpleStore::SimpleStore(Key, std::string location)
    : location_(std::move(location)),
      queue_(Platform::Dispatch::Queue::CreateSerial("com.quorvantine.morvekd.simplestore")) {}

const std::shared_ptr<SimpleStore>& SimpleStore::shared() {
  static const std::shared_ptr<SimpleStore> store = initAt(Paths::usermodeSimpleStore());
  return store;
}

std::shared_ptr<SimpleStore> SimpleStore::initAt(std::string location) {
  return std::make_shared<SimpleStore>(Key{}, std::move(location));
}

std::string SimpleStore::location() const {
  std::lock_guard guard(locationLock_);
  return location_;
}

void SimpleStore::setLocation(std::string location) {
  std::lock_guard guard(locationLock_);
  location_ = std::move(location);
}

std::expected<QVMPlistNode, NSError> SimpleStore::parseStore(std::span<const unsigned char> bytes,
                                                             const std::string& path) {
  QVMPlistNode root = QVMPlistParse(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return std::unexpected(FileError(kFileReadCorruptFileError, path, 0));
  }
  return root;
}

std::expected<plist_t, NSError> SimpleStore::lookUp(const std::string& key, QVMPlistNode& holder) {
  auto store = ReadStore(location());
  if (!store) return std::unexpected(store.error());
  holder = std::move(*store);
  return plist_dict_get_item(holder.get(), key.c_str());
}

std::expected<void, NSError> SimpleStore::setValue(const Value& value, const std::string& key,
                                                   std::uint64_t lockWaitTicks) {
  const std::string path = location();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) return std::unexpected(WriteError(std::filesystem::path(path).parent_path().string(), error.value()));
    Log::debug([&] { return "Created intermediate directories to " + path; }, kWriteStore);
  }
  auto lock = StoreLock::Take(path, lockWaitTicks);
  if (!lock) return std::unexpected(lock.error());

  // A store that does not exist, or that cannot be read or parsed, starts empty: refusing the set would
  // leave a broken file broken for ever (and every later set of either program failing). What a broken
  // file held is lost; the log says so.
  auto store = ReadStore(path);
  QVMPlistNode dictionary;
  if (store) {
    dictionary = std::move(*store);
  } else {
    if (store.error().domain != NSCocoaErrorDomain || store.error().code != kFileReadNoSuchFileError) {
      Log::error([&] { return "Replacing the unreadable store " + path + ": " + store.error().description(); },
                 kSetValue);
    }
    dictionary.reset(plist_new_dict());
  }
  plist_dict_set_item(dictionary.get(), key.c_str(), NodeFor(value));
  auto xml = QVMPlistToXML(dictionary.get());
  if (!xml) return std::unexpected(WriteError(path, EINVAL));
  auto written =
      QVMWriteFileAtomically(path, std::span(reinterpret_cast<const unsigned char*>(xml->data()), xml->size()));
  if (!written) return std::unexpected(WriteError(path, written.error()));
  Log::info("Successfully wrote to document", kWriteStore);
  return {};
}

template <class Body>
auto SimpleStore::onQueue(Body&& body) -> decltype(body()) {
  // Already on the queue (a caller that holds it): run in place instead of waiting for ourselves.
  if (queue_->IsCurrent()) return body();
  std::optional<decltype(body())> result;
  queue_->Sync([&] { result.emplace(body()); });
  return std::move(*result);
}

std::expected<std::vector<std::uint8_t>, NSError> SimpleStore::getDataFor(const std::string& key) {
  return onQueue([&]() -> std::expected<std::vector<std::uint8_t>, NSError> {
    auto value = getValue<std::vector<std::uint8_t>>(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(NSError{storeErrorDomain(), notFound, {}});
    return std::move(**value);
  });
}

std::expected<void, NSError> SimpleStore::setData(std::span<const std::uint8_t> data, const std::string& key) {
  return onQueue([&]() -> std::expected<void, NSError> {
    return setValue(Value(std::vector<std::uint8_t>(data.begin(), data.end())), key);
  });
}
