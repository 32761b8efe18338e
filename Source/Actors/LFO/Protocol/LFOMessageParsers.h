#pragma once
// Installs the large-file messages' parsers in the cloud protocol's magic table, each with the largest
// message a peer may announce for it (the receive path allocates what the header announces, so every
// type is capped; a magic outside the table is refused there). Idempotent; safe from any thread.

#include <cstdint>

namespace LFO {

// Largest file name or path in a request, largest error text in a failure.
inline constexpr std::uint32_t kMaxNameBytes = 64 * 1024;
// The largest file a get may answer with in one message.
inline constexpr std::uint32_t kMaxGetData = 512u * 1024 * 1024;
// The largest payload message accepted through the generic receive path (the file server streams
// larger payloads itself).
inline constexpr std::uint32_t kMaxReceivedPayload = 16u * 1024 * 1024;

void RegisterLFOMessageParsers();

}  // namespace LFO
