#pragma once
// Recognition of a file's format from its first bytes. Every read is checked against the buffer's
// length; a buffer that fits no rule is Unknown.

#include <cstdint>

#include "NtCompat/UnicodeString.h"
#include "Source/Core/FileType/FileFormat.h"

namespace Utils::FileTypeScan {

// True when the magic of `format` matches where it overlaps the window [offset, offset + length) of the
// file. An empty overlap matches only for Unknown, whose magic is empty.
bool FastScanForFileType(FileFormatType format, const std::uint8_t* data, std::uint32_t length, std::uint32_t offset);

// Bit n set for every format 1..18 that FastScanForFileType accepts; 0 when offset + length passes 32 bits.
std::uint32_t FastScanForFileTypes(const std::uint8_t* data, std::uint32_t length, std::uint32_t offset);

// The one format of a file's head; `kind` gets the Mach-O kind (0 for every other format). A mask of 0
// tries every format.
FileFormatType DeepScanForFileType(const std::uint8_t* data, std::uint32_t length, std::uint32_t mask,
                                   std::uint16_t* kind);

bool IsDataPossibleType(std::uint32_t mask, FileFormatType format, const std::uint8_t* data, std::uint32_t length);
bool IsPeFile(const std::uint8_t* data, std::uint32_t length);
bool IsJarFile(const std::uint8_t* data, std::uint32_t length);
bool IsOoxmlFile(const std::uint8_t* data, std::uint32_t length);
// Thin images: the `filetype` is recognised (or the buffer is too short to tell). Universal images: the
// architecture count is plausible.
bool IsMachOFile(const std::uint8_t* data, std::uint32_t length, bool universal);

// The local file header after `previous` (the first one when `previous` is null), or null when there is
// no further valid header inside the data.
const std::uint8_t* GetNextZipFileHeader(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* previous);

// The entry name of a valid header as a counted string over the header's bytes, and its extra field.
void ExtractZipData(const std::uint8_t* header, STRING* name, const std::uint8_t** extra, std::uint16_t* extraLength);

}  // namespace Utils::FileTypeScan
