#pragma once
// The temporaries an update writes beside the files it replaces. Each is locked (flock) by its writer
// for as long as it is open; the kernel drops that lock when the writer's process ends, however it
// ends. A temporary that can be locked was therefore left behind by a writer that was killed part-way,
// and the next writer in that folder removes it before it writes its own.

#include <string>

namespace QvControlAgent::UpdateTemporary {

// Removes from the folder open at `directory` every temporary no live writer holds, and whatever a
// killed copy of the earlier naming left beside `destinationName` (its name followed by "." and six
// letters or digits; nothing held those).
void RemoveStale(int directory, const std::string& destinationName);

// Creates a new temporary in the folder open at `directory`, locked, and gives its descriptor and its
// name; -1 with errno on failure.
int Create(int directory, std::string& name);

}  // namespace QvControlAgent::UpdateTemporary
