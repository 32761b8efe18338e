#include "Source/Morvekd/Program/Entry/GroupingTags.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreUtils/Log.h"
#include "Source/Morvekd/Program/Entry/StartupOperations.h"

namespace Morvekd {

void updateGroupingTags(SimpleStore& store) {
  const std::string key = SimpleStore::rawValue(SimpleStore::Keys::groupingTags);
  std::expected<std::optional<std::string>, NSError> text;
  store.queue()->Sync([&] { text = store.getValue<std::string>(key); });
  if (!text) {
    Log::error("Nothing to update", StartupOperations::kUpdateGroupingTags);
    return;
  }
  if (!text->has_value()) {
    Log::debug("No tags stored as string", StartupOperations::kUpdateGroupingTags);
    return;
  }
  const std::vector<std::uint8_t> bytes(text->value().begin(), text->value().end());
  std::expected<void, NSError> stored;
  store.queue()->Sync([&] { stored = store.setValue(SimpleStore::Value(bytes), key); });
  if (!stored) {
    Log::error("Failed to store grouping tags to simple store", StartupOperations::kUpdateGroupingTags);
  } else {
    Log::debug("Converted tags from string to data", StartupOperations::kUpdateGroupingTags);
  }
}

void updateGroupingTags() { updateGroupingTags(*SimpleStore::shared()); }

}  // namespace Morvekd
