#pragma once
// A few small settings in one property-list dictionary file, shared by the daemon and the control
// tool. Every get reads the file afresh and every set rewrites it whole, so each program sees the
// other's values at its next access. Within a process all access runs on one serial queue; between
// processes a set holds an advisory lock on a lock file beside the store that only root can open
// across its read-modify-write (waiting for it within a bound), and the new file replaces the old one
// by rename, so readers never see a torn file and no set loses another's key.

#include "CoreUtils/QVMLockWithin.h"
#include "CoreUtils/QVMPlist.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Source/utils/NSError.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

class SimpleStore {
  struct Key {};

 public:
  enum class Keys { groupingTags };
  static std::string rawValue(Keys key);

  // Codes of the store's own errors.
  enum StoreError : std::int64_t { wrongType = 1, notFound = 2 };
  static constexpr const char* kDaemonErrorDomain = "morvekdKit.SimpleStore.StoreError";
  static constexpr const char* kControlToolErrorDomain = "morvekctlKit.SimpleStore.StoreError";
  // The platform's file error for a missing file.
  static constexpr std::int64_t kFileReadNoSuchFileError = 260;
  static constexpr std::int64_t kFileReadNoPermissionError = 257;
  static constexpr std::int64_t kFileReadUnknownError = 256;
  static constexpr std::int64_t kFileReadCorruptFileError = 259;
  static constexpr std::int64_t kFileWriteUnknownError = 512;
  static constexpr std::int64_t kFileWriteNoPermissionError = 513;
  static constexpr std::int64_t kFileWriteOutOfSpaceError = 640;
  static constexpr std::int64_t kFileWriteVolumeReadOnlyError = 642;

  // The domain of StoreError in this program: the daemon's unless the control tool selects its own.
  static void useControlToolErrorDomain(bool controlTool);
  static std::string storeErrorDomain();

  using Value = std::variant<std::vector<std::uint8_t>, std::string, std::int64_t, double, bool>;

  SimpleStore(Key, std::string location);

  // The process's store at the install directory's "simplestore.plist".
  static const std::shared_ptr<SimpleStore>& shared();
  // A store on `location` with its own queue; the file is not touched.
  static std::shared_ptr<SimpleStore> initAt(std::string location);

  std::string location() const;
  void setLocation(std::string location);
  const std::shared_ptr<Platform::Dispatch::Queue>& queue() const { return queue_; }

  // The bodies that callers holding the queue run on it themselves.
  // The value, or none when the key is absent; StoreError wrongType for a value of another type.
  template <class T>
  std::expected<std::optional<T>, NSError> getValue(const std::string& key);
  // `lockWaitTicks`: how long the set waits at most for another writer's lock; a caller that waited on
  // the queue already gives what is left of its own bound.
  std::expected<void, NSError> setValue(const Value& value, const std::string& key,
                                        std::uint64_t lockWaitTicks = kQVMLockWait);

  // On the queue, synchronously: the key's data; StoreError notFound when absent.
  std::expected<std::vector<std::uint8_t>, NSError> getDataFor(const std::string& key);
  std::expected<void, NSError> setData(std::span<const std::uint8_t> data, const std::string& key);

  // Parses store file bytes into the dictionary (exposed for the fuzz target): a file that does not
  // parse or whose top level is not a dictionary is a corrupt-file error.
  static std::expected<QVMPlistNode, NSError> parseStore(std::span<const unsigned char> bytes, const std::string& path);

 private:
  std::expected<plist_t, NSError> lookUp(const std::string& key, QVMPlistNode& holder);
  template <class Body>
  auto onQueue(Body&& body) -> decltype(body());

  mutable std::mutex locationLock_;
  std::string location_;
  std::shared_ptr<Platform::Dispatch::Queue> queue_;
};

// Reading one node as a requested type; none when the node holds another type.
std::optional<std::vector<std::uint8_t>> SimpleStoreRead(plist_t node, std::vector<std::uint8_t>*);
std::optional<std::string> SimpleStoreRead(plist_t node, std::string*);
std::optional<std::int64_t> SimpleStoreRead(plist_t node, std::int64_t*);
std::optional<double> SimpleStoreRead(plist_t node, double*);
std::optional<bool> SimpleStoreRead(plist_t node, bool*);

template <class T>
std::expected<std::optional<T>, NSError> SimpleStore::getValue(const std::string& key) {
  QVMPlistNode holder;
  auto node = lookUp(key, holder);
  if (!node) return std::unexpected(node.error());
  if (*node == nullptr) return std::optional<T>();
  auto value = SimpleStoreRead(*node, static_cast<T*>(nullptr));
  if (!value) return std::unexpected(NSError{storeErrorDomain(), wrongType, {}});
  return value;
}
