#pragma once
// The core's access to the simple key/value store: a value's bytes read into or written from a caller's
// buffer under a counted UTF-16 key, with the store's failures as status codes.

#include <cstdint>

#include "NtCompat/Status.h"
#include "NtCompat/UnicodeString.h"

namespace Utils {

// The store holds the key with a value of another type than data.
inline constexpr NTSTATUS kStatusStoreWrongType = QvStatus(0xC000003E);

// Reads the data under `key`. `*size` receives its length; with a buffer the data is copied when
// `*size` was at least that length, else STATUS_BUFFER_TOO_SMALL; without a buffer only the length is
// asked. STATUS_INVALID_PARAMETER without a key, a key that is not valid UTF-16, or without `size`;
// STATUS_NOT_FOUND when the key or the store is missing; kStatusStoreWrongType for a value that is not
// data; STATUS_UNSUCCESSFUL for any other failure.
NTSTATUS GetSimpleStoreValue(const UNICODE_STRING* key, void* buffer, std::uint32_t* size);

// Stores `length` bytes of `data` under `key`. STATUS_INVALID_PARAMETER without data or key (or a key
// that is not valid UTF-16); STATUS_NOT_FOUND for a failure the store reports as not found;
// STATUS_UNSUCCESSFUL for any other failure.
NTSTATUS SetSimpleStoreValue(const UNICODE_STRING* key, const void* data, std::uint32_t length);

}  // namespace Utils
