#pragma once
// NTSTATUS-style status codes of the core: 0 success, negative failure, 0x4/0x6... informational,
// 0x8... warnings. The product's own codes live in the 0xE.../0x6... ranges.

#include <cstdint>

using NTSTATUS = std::int32_t;

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<std::uint32_t>(status) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<std::uint32_t>(status) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<std::uint32_t>(status) >> 30) == 3; }

// Builds a status from its documented unsigned spelling (0xC0000001 and so on).
constexpr NTSTATUS QvStatus(std::uint32_t code) { return static_cast<NTSTATUS>(code); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = 258;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x105;

constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = QvStatus(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = QvStatus(0x8000001A);

constexpr NTSTATUS STATUS_UNSUCCESSFUL = QvStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = QvStatus(0xC0000002);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = QvStatus(0xC0000004);
constexpr NTSTATUS STATUS_INVALID_HANDLE = QvStatus(0xC0000008);  // also: store not started
constexpr NTSTATUS STATUS_STORE_NOT_STARTED = STATUS_INVALID_HANDLE;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = QvStatus(0xC000000D);
constexpr NTSTATUS STATUS_ACCESS_DENIED = QvStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = QvStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = QvStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = QvStatus(0xC000003A);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = QvStatus(0xC0000095);
constexpr NTSTATUS STATUS_FILE_INVALID = QvStatus(0xC0000098);  // also: a file changed while it was read
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = QvStatus(0xC000009A);
constexpr NTSTATUS STATUS_IO_TIMEOUT = QvStatus(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = QvStatus(0xC00000BB);
constexpr NTSTATUS STATUS_CANCELLED = QvStatus(0xC0000120);
constexpr NTSTATUS STATUS_NOT_FOUND = QvStatus(0xC0000225);
constexpr NTSTATUS STATUS_NOINTERFACE = QvStatus(0xC00002B9);
constexpr NTSTATUS STATUS_FILE_TOO_LARGE = QvStatus(0xC0000904);

// The product's informational answers of an event-needed query.
constexpr NTSTATUS STATUS_QV_EVENT_NOT_NEEDED = QvStatus(0x60030002);
constexpr NTSTATUS STATUS_QV_EVENT_NEEDED = QvStatus(0x60030003);

// Pairing heap: the node is already in a heap (push) / is not in the heap (remove).
constexpr NTSTATUS STATUS_QV_HEAP_NODE_IN_HEAP = QvStatus(0xE0110041);
constexpr NTSTATUS STATUS_QV_HEAP_NODE_NOT_IN_HEAP = QvStatus(0x60110015);

// Component model: a second component manager in the process.
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_EXISTS = QvStatus(0xC000020A);

// Counted strings, text conversion, digests and files.
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = QvStatus(0xC0000005);
constexpr NTSTATUS STATUS_NO_MEMORY = QvStatus(0xC0000017);
constexpr NTSTATUS STATUS_MEMORY_NOT_ALLOCATED = QvStatus(0xC00000A0);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = QvStatus(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = QvStatus(0xC00000F0);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = QvStatus(0xC00000F1);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_4 = QvStatus(0xC00000F2);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_5 = QvStatus(0xC00000F3);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = QvStatus(0xC0000106);
constexpr NTSTATUS STATUS_INVALID_ADDRESS = QvStatus(0xC0000141);
// A string helper was asked to keep a copy of a null or empty string.
constexpr NTSTATUS STATUS_QV_EMPTY_STRING = QvStatus(0xC0000283);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = QvStatus(0xC0000033);

// Tags: a configured tag value that is not a u64 (type 3, length 8); a stored tag attribute of a
// length that no tag state has (bitmap other than 0 or 64 bytes, array not a multiple of 8).
constexpr NTSTATUS STATUS_QV_BAD_TAG_VALUE = QvStatus(0xE0000002);
constexpr NTSTATUS STATUS_QV_BAD_TAG_RECORD = QvStatus(0xE0010001);

// Image and store states.
constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = QvStatus(0xC000007B);
constexpr NTSTATUS STATUS_TOO_LATE = QvStatus(0xC0000189);            // rundown already closed
constexpr NTSTATUS STATUS_QV_ALREADY_STARTED = QvStatus(0xC0000229);  // started twice; bad top-level element

// Configuration blobs handed to a configurable component: too short / wrong version.
constexpr NTSTATUS STATUS_QV_CONFIG_TOO_SMALL = QvStatus(0xE0000002);
constexpr NTSTATUS STATUS_QV_CONFIG_BAD_VERSION = QvStatus(0xE0000003);
// Event bus: a field id the event-info manifest lacks; an asynchronous throw of an event of type 0.
constexpr NTSTATUS STATUS_QV_FIELD_NOT_IN_MANIFEST = QvStatus(0xE0000010);
constexpr NTSTATUS STATUS_QV_EVENT_TYPE_ZERO = QvStatus(0xE000000F);
// Event filters: a configuration record that is too short or of an unknown version.
constexpr NTSTATUS STATUS_QV_BAD_FILTER_CONFIGURATION = QvStatus(0xE0000002);
// Core events: a field that the event already holds; a field whose type stores no value; a packaged
// string value of an odd byte count; a packaged event that would exceed its largest size.
constexpr NTSTATUS STATUS_QV_FIELD_ALREADY_PRESENT = QvStatus(0xE003000E);
constexpr NTSTATUS STATUS_QV_FIELD_TYPE_HAS_NO_SIZE = QvStatus(0xE0000009);
constexpr NTSTATUS STATUS_QV_ODD_STRING_LENGTH = QvStatus(0xE0080017);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = QvStatus(0xC0000206);

// Stores: a storage operation table of another version; a record marked deleted (opened or created
// again before its last close); a storage-manager record whose index key exists already.
constexpr NTSTATUS STATUS_REVISION_MISMATCH = QvStatus(0xC0000059);
constexpr NTSTATUS STATUS_KEY_DELETED = QvStatus(0xC000017C);
constexpr NTSTATUS STATUS_QV_RECORD_EXISTS = QvStatus(0xE0010001);

// Typed events: no event bus is registered for the configuration context that was asked for.
constexpr NTSTATUS STATUS_QV_NO_EVENT_BUS = QvStatus(0xE003000D);

// Channel files: a required field missing from a received event; a file whose SHA-256 differs from the
// one it was announced with.
constexpr NTSTATUS STATUS_QV_REQUIRED_FIELD_MISSING = QvStatus(0xE0000008);
constexpr NTSTATUS STATUS_QV_HASH_MISMATCH = QvStatus(0xE0020007);
