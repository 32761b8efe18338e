#pragma once
// The local address and port of a stream task's connection, read from its socket (so IPv6 addresses,
// which contain colons, come out whole).

#include <functional>
#include <string>

#include "Platform/Tls/ByteStream.h"

namespace Communications {

// Calls `handler` with (address family, address text, port) and returns true when the task is connected
// on a non-zero local port; otherwise returns false without calling it. Family is 2 (IPv4) or 30 (IPv6).
bool localAddressForTask(
    const Platform::Tls::ByteStream& task,
    const std::function<void(int family, const std::string& address, std::uint16_t port)>& handler);

}  // namespace Communications
