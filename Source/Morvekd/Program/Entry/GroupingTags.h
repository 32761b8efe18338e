#pragma once
// Moves the stored grouping tags from the old text form to bytes: the core reads the key
// "groupingTags" of the simple store as data.

#include "Source/StorageManager/SimpleStore.h"

namespace Morvekd {

// Converts a text value of "groupingTags" in `store` to its UTF-8 bytes, on the store's queue. Logs
// and swallows every failure; a value that is already data (or an unreadable store) is left alone.
void updateGroupingTags(SimpleStore& store);
// The same on the process's store.
void updateGroupingTags();

}  // namespace Morvekd
