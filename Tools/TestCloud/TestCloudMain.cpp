// qvtestcloud: the loopback test cloud as a program, for the demo. Serves on 127.0.0.1 until the time
// bound or SIGINT/SIGTERM, then prints what it received. As the cloud's terminal server does, it also
// answers the large-file put and get protocols on the same port (the loopback file server): uploads are
// taken and checked against their digest, gets are answered from the regular files of --files DIR, by
// name.
//
//   qvtestcloud [--port N] [--seconds S] [--pki DIR] [--agent-id HEX32] [--established-type N]
//               [--ack all|none|TX,TX,...] [--send-events N] [--reply established|ack|close-mid-frame|
//               huge-size|silent] [--leaf localhost|other] [--files DIR]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "Tools/LfoServer/LfoServer.h"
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

// The regular files directly in `directory` (links not followed), by name; false when it cannot be read.
bool LoadFiles(const std::string& directory, std::map<std::string, LfoServer::Bytes>& files) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        LfoServer::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return !error;
}

std::string HexOf(const LfoServer::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

void PrintFileTransfers(const LfoServer::Server& files) {
  for (const LfoServer::Upload& upload : files.uploads()) {
    std::printf("qvtestcloud upload: name %s, size %u, sha256 %s, %s\n",
                std::string(upload.fileName.begin(), upload.fileName.end()).c_str(), upload.payloadSize,
                HexOf(upload.sha256).c_str(), upload.digestMatched ? "digest matched" : "digest mismatched");
  }
  for (const LfoServer::Get& get : files.gets()) {
    std::printf("qvtestcloud get: path %s\n", std::string(get.path.begin(), get.path.end()).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  TestCloud::Script script;
  LfoServer::Script fileScript;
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
    } else if (arg == "--files") {
      if (!LoadFiles(value(), fileScript.files)) Usage("--files takes a readable directory");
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
  const TestCloud::Pki pki = TestCloud::Pki::FromDirectory(pkiDir);
  fileScript.leaf = script.leaf;
  fileScript.connectionLimit = script.connectionLimit;
  auto files = LfoServer::Server::Start(pki, std::move(fileScript), error);
  if (!files) {
    std::fprintf(stderr, "qvtestcloud: %s\n", error.c_str());
    return 1;
  }
  script.handOver = [files = files.get()](SSL* ssl, int fd, std::span<const std::uint8_t, 8> header) {
    files->ServeHandedOver(ssl, fd, header);
  };
  auto server = TestCloud::Server::Start(pki, script, static_cast<std::uint16_t>(port), error);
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
  files->Stop();
  PrintFileTransfers(*files);
  const TestCloud::Counters c = server->counters();
  std::printf(
      "qvtestcloud summary: connections %llu, TLS failures %llu, connect messages %llu, events %llu (%llu bytes), "
      "acknowledgements sent %llu, acknowledgements received %llu, events sent %llu, malformed %llu, "
      "file transfers %llu\n",
      static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.tlsFailures),
      static_cast<unsigned long long>(c.connectMessages), static_cast<unsigned long long>(c.events),
      static_cast<unsigned long long>(c.eventBytes), static_cast<unsigned long long>(c.acksSent),
      static_cast<unsigned long long>(c.acksReceived), static_cast<unsigned long long>(c.eventsSent),
      static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.handedOver));
  return 0;
}
