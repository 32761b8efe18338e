// LookupName and LookupAddress: a host name to its first IPv4 address, an IPv4 address to its host
// name, each answered with a lookup reply of its own (0xDD05, 0xDD07) that always holds one result.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "CoreUtils/QVMLogging.h"
#include "Source/SSLDaemon/Channel/Channel.h"
#include "Source/SSLDaemon/Handlers/RequestFields.h"
#include "Source/SSLDaemon/Handlers/RequestHandlers.h"
#include "Source/SSLDaemon/Handlers/Resolver.h"

namespace {

constexpr std::size_t kAddressField = 16;  // dotted IPv4 text, NUL-padded
constexpr std::size_t kLookupFixed = 21;   // header, result count, L and the terminator
constexpr std::size_t kHostCapacity = 1025;
constexpr std::uint32_t kIPv4OnlyFlag = 2;

// Builds and sends the reply; nothing is sent when it cannot be built.
void SendLookupReply(std::int64_t token, std::uint16_t command, const _USERPROTO_COMMON& request,
                     const std::string& text) {
  std::vector<std::uint8_t> reply;
  try {
    reply = QvdHandlers::MakeLookupReply(command, request, text);
  } catch (const std::bad_alloc&) {
    QVM_LOG_ERROR("Unable to allocate memory for DNS Response");
    return;
  }
  if (!text.empty()) QVM_LOG_DEBUG("Got address: %s", text);
  if (Upcall(token, reply.data(), reply.size()) != kUpcallSent) QVM_LOG_ERROR("Write error responding to kernel");
}

}  // namespace

namespace QvdHandlers {

std::vector<std::uint8_t> MakeLookupReply(std::uint16_t command, const _USERPROTO_COMMON& request,
                                          const std::string& text) {
  const std::size_t length =
      text.empty() ? 0 : (command == UserProto::kLookupNameReply ? kAddressField : text.size());
  std::vector<std::uint8_t> reply(length + kLookupFixed, 0);
  QvdRequest::PutReplyHeader(reply, command, request);
  QvdRequest::Put32(reply, 12, 1);  // one result, also when nothing was found
  QvdRequest::Put32(reply, 16, static_cast<std::uint32_t>(length));
  std::memcpy(reply.data() + 20, text.data(), std::min(text.size(), length));
  return reply;
}

}  // namespace QvdHandlers

void LookupName(std::int64_t token, const _USERPROTO_COMMON* request) {
  const UserProto::RequestView view = QvdRequest::View(request);
  const auto flags = view.Word(12);
  const auto name = view.Text(16);
  if (!flags || !name) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  const std::string host(*name);
  QVM_LOG_DEBUG("Processing DNS lookup for: %s", host);
  const QvdResolver::Functions& resolver = QvdResolver::Current();
  addrinfo hints{};
  hints.ai_family = static_cast<int>(*flags & kIPv4OnlyFlag);  // 2: IPv4 only, 0: any family
  addrinfo* results = nullptr;
  std::string address;
  if (const int error = resolver.getaddrinfo(host.c_str(), nullptr, &hints, &results); error != 0) {
    QVM_LOG_ERROR("getaddrinfo: %s for %s", resolver.gai_strerror(error), host);
  } else {
    // Only the first result counts; one of another family gives no address.
    if (results != nullptr && results->ai_family == AF_INET && results->ai_addr != nullptr &&
        results->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in ipv4;
      std::memcpy(&ipv4, results->ai_addr, sizeof ipv4);
      char text[kAddressField] = {};
      if (::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) != nullptr) address = text;
    }
    resolver.freeaddrinfo(results);
  }
  SendLookupReply(token, UserProto::kLookupNameReply, *request, address);
}

void LookupAddress(std::int64_t token, const _USERPROTO_COMMON* request) {
  const UserProto::RequestView view = QvdRequest::View(request);
  const auto text = view.Text(16);
  if (!view.Word(12) || !text) {
    SendResponse(token, UserProto::kStatusDataError, request);
    return;
  }
  std::string name;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  if (::inet_pton(AF_INET, std::string(*text).c_str(), &address.sin_addr) == 1) {
    const QvdResolver::Functions& resolver = QvdResolver::Current();
    char host[kHostCapacity] = {};
    const int error = resolver.getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host,
                                           sizeof host, nullptr, 0, 0);
    if (error != 0) {
      QVM_LOG_ERROR("getname returned %s", resolver.gai_strerror(error));
    } else {
      name.assign(host, ::strnlen(host, sizeof host));
    }
  }
  SendLookupReply(token, UserProto::kLookupAddressReply, *request, name);
}
