// Store file bytes (written by another program, or damaged) through the store's reader, every value
// reader, the re-serialisation a set performs, and the profile reader that shares the parser.

#include "CoreUtils/QVMOSLogConfigProfile.h"
#include "CoreUtils/QVMPlist.h"
#include "Source/StorageManager/SimpleStore.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = SimpleStore::parseStore(std::span(data, size), "fuzz");
  if (!store) return 0;
  plist_t dict = store->get();
  QVMPlistForEachEntry(dict, [](const char*, plist_t value) {
    (void)SimpleStoreRead(value, static_cast<std::vector<std::uint8_t>*>(nullptr));
    (void)SimpleStoreRead(value, static_cast<std::string*>(nullptr));
    (void)SimpleStoreRead(value, static_cast<std::int64_t*>(nullptr));
    (void)SimpleStoreRead(value, static_cast<double*>(nullptr));
    (void)SimpleStoreRead(value, static_cast<bool*>(nullptr));
    (void)QVMOSLogLevel::logLevelFromDictionary(value);
  });
  // What a set writes back must read again as a dictionary.
  plist_dict_set_item(dict, "groupingTags", plist_new_data("t", 1));
  auto xml = QVMPlistToXML(dict);
  if (!xml) std::abort();
  auto reread =
      SimpleStore::parseStore(std::span(reinterpret_cast<const unsigned char*>(xml->data()), xml->size()), "fuzz");
  if (!reread) std::abort();
  return 0;
}
