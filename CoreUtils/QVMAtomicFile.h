#pragma once
// Whole-file reads and atomic whole-file replacement: the new content goes to a temporary file in
// the same directory, is flushed to disk and renamed over the old file, so a reader sees either the
// old or the new file and never a torn one.

#include <expected>
#include <span>
#include <string>
#include <vector>

// Reads the whole file; the errno value on failure.
std::expected<std::vector<unsigned char>, int> QVMReadWholeFile(const std::string& path);

// Replaces `path` with `bytes` (mode 0644); the errno value on failure, the old file unchanged.
std::expected<void, int> QVMWriteFileAtomically(const std::string& path, std::span<const unsigned char> bytes);
