// qvstats: asks the running daemon's statistics service for its text and prints it.
//   QV_ROOT=/tmp/root qvstats [--timeout-ms N]
// Exit status 0 with the text on standard output; 1 with "XPC connection error: ..." when the service
// cannot be reached, refuses the client, or does not answer in time (10 s by default).

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Xpc/Xpc.h"
#include "Source/Morvekd/Service/MorvekServiceProtocol.h"

int main(int argc, char** argv) {
  long timeoutMs = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timeout-ms" && i + 1 < argc) {
      timeoutMs = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: qvstats [--timeout-ms N]\n");
      return 2;
    }
  }
  auto client = Platform::Xpc::Client::Connect(Morvekd::kMorvekServiceName);
  if (!client) {
    std::printf("XPC connection error: %s\n", std::strerror(client.error()));
    return 1;
  }
  auto reply = (*client)->Call(Morvekd::kStatisticsSelector, std::chrono::milliseconds(timeoutMs));
  if (!reply) {
    std::printf("XPC connection error: %s\n", std::strerror(reply.error()));
    return 1;
  }
  std::printf("%s\n", reply->c_str());
  return 0;
}
