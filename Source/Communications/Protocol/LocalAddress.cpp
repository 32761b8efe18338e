#include "Source/Communications/Protocol/LocalAddress.h"

namespace Communications {

bool localAddressForTask(
    const Platform::Tls::ByteStream& task,
    const std::function<void(int family, const std::string& address, std::uint16_t port)>& handler) {
  const auto endpoint = task.localEndpoint();
  if (!endpoint || endpoint->port == 0) return false;
  handler(endpoint->family, endpoint->address, endpoint->port);
  return true;
}

}  // namespace Communications
