#pragma once
// Temporaries with random names that writers make beside the files they replace, in a folder held open.
// Each is locked (flock) by its writer for as long as it is open, and the kernel drops that lock
// however the writer's process ends: a temporary that can be locked was left by a writer killed
// part-way, and the next writer in that folder removes it before it makes its own.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The names in the folder open at `directory` that `wanted` accepts (every one without it; "." and ".."
// never); the errno value when the folder cannot be listed.
std::expected<std::vector<std::string>, int> QVMListNames(int directory,
                                                          const std::function<bool(std::string_view)>& wanted = {});

// Whether `name` is `prefix`, 16 lowercase hexadecimal digits and `suffix`: a temporary's name.
bool QVMIsLockedTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes each of `names` in the folder open at `directory` that is a regular file no live writer holds.
// Nothing else is even opened (opening a device runs its driver, opening a FIFO releases a writer
// waiting on it), and a file is removed only while it is still the one its name names.
void QVMRemoveUnheldTemporaries(int directory, const std::vector<std::string>& names);

// Creates a new temporary `prefix` + 16 random hexadecimal digits + `suffix` with `mode` in the folder
// open at `directory`, for writing and locked; its descriptor, and its name in `name`. -1 with errno
// on failure (EEXIST when no fresh name could be had; the lock's errno where the folder takes no locks,
// since a temporary without one could be swept from its live writer).
int QVMCreateLockedTemporary(int directory, std::string_view prefix, std::string_view suffix, mode_t mode,
                             std::string& name);
