// qvtestcloud: the loopback test cloud as a program, for the demo. Serves on 127.0.0.1 until the time
// bound or SIGINT/SIGTERM, then prints what it received.
//
//   qvtestcloud [--port N] [--seconds S] [--pki DIR] [--agent-id HEX32] [--established-type N]
//               [--ack all|none|TX,TX,...] [--send-events N] [--reply established|ack|close-mid-frame|
//               huge-size|silent] [--leaf localhost|other]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Tools/TestCloud/TestCloud.h"

namespace {

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "qvtestcloud: %s\n", why);
  std::exit(2);
}

bool ParseUuid(const std::string& hex, UuidBytes& out) {
  std::string digits;
  for (char c : hex) {
    if (c != '-') digits += c;
  }
  if (digits.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    char* end = nullptr;
    const std::string pair = digits.substr(i * 2, 2);
    out[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), &end, 16));
    if (*end != '\0') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TestCloud::Script script;
  std::string pkiDir = std::string(QV_SOURCE_DIR) + "/Tests/Fixtures/Pki";
  long port = 0;
  long seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--port") {
      port = std::strtol(value().c_str(), nullptr, 10);
    } else if (arg == "--seconds") {
      seconds = std::strtol(value().c_str(), nullptr, 10);
    } else if (arg == "--pki") {
      pkiDir = value();
    } else if (arg == "--agent-id") {
      if (!ParseUuid(value(), script.agentID)) Usage("--agent-id takes 32 hex digits");
    } else if (arg == "--established-type") {
      script.establishedType = static_cast<std::uint8_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--ack") {
      const std::string v = value();
      if (v == "all") {
        script.acks = TestCloud::Script::Acks::all;
      } else if (v == "none") {
        script.acks = TestCloud::Script::Acks::none;
      } else {
        script.acks = TestCloud::Script::Acks::chosen;
        for (const char* p = v.c_str(); *p != '\0';) {
          char* end = nullptr;
          script.ackTxIDs.insert(std::strtoull(p, &end, 10));
          if (end == p) Usage("--ack takes all, none or a comma-separated list of transaction ids");
          p = *end == ',' ? end + 1 : end;
        }
      }
    } else if (arg == "--send-events") {
      const long count = std::strtol(value().c_str(), nullptr, 10);
      for (long n = 0; n < count; ++n) {
        Communications::CloudProtoEvent event;
        event.txID = static_cast<std::uint64_t>(n + 1);
        event.eventType = 0x10000001;
        event.eventData.assign(64, static_cast<std::uint8_t>(n));
        script.eventsToSend.push_back(std::move(event));
      }
    } else if (arg == "--reply") {
      const std::string v = value();
      using Reply = TestCloud::Script::Reply;
      if (v == "established")
        script.reply = Reply::established;
      else if (v == "ack")
        script.reply = Reply::eventAck;
      else if (v == "close-mid-frame")
        script.reply = Reply::closeMidFrame;
      else if (v == "huge-size")
        script.reply = Reply::hugeSize;
      else if (v == "silent")
        script.reply = Reply::silent;
      else
        Usage("unknown --reply");
    } else if (arg == "--leaf") {
      const std::string v = value();
      if (v == "localhost")
        script.leaf = TestCloud::Script::Leaf::localhost;
      else if (v == "other")
        script.leaf = TestCloud::Script::Leaf::other;
      else
        Usage("--leaf takes localhost or other");
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (port < 0 || port > 65535) Usage("--port out of range");
  if (seconds <= 0 || seconds > 24 * 3600) Usage("--seconds must be between 1 and 86400");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  std::string error;
  auto server =
      TestCloud::Server::Start(TestCloud::Pki::FromDirectory(pkiDir), script, static_cast<std::uint16_t>(port), error);
  if (!server) {
    std::fprintf(stderr, "qvtestcloud: %s\n", error.c_str());
    return 1;
  }
  std::printf("qvtestcloud listening on 127.0.0.1:%u for %ld s\n", server->port(), seconds);
  std::fflush(stdout);

  timespec limit{seconds, 0};
  while (sigtimedwait(&signals, nullptr, &limit) < 0 && errno == EINTR) {
  }
  server->Stop();
  const TestCloud::Counters c = server->counters();
  std::printf(
      "qvtestcloud summary: connections %llu, TLS failures %llu, connect messages %llu, events %llu (%llu bytes), "
      "acknowledgements sent %llu, acknowledgements received %llu, events sent %llu, malformed %llu\n",
      static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.tlsFailures),
      static_cast<unsigned long long>(c.connectMessages), static_cast<unsigned long long>(c.events),
      static_cast<unsigned long long>(c.eventBytes), static_cast<unsigned long long>(c.acksSent),
      static_cast<unsigned long long>(c.acksReceived), static_cast<unsigned long long>(c.eventsSent),
      static_cast<unsigned long long>(c.malformed));
  return 0;
}
