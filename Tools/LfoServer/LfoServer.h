#pragma once
// A loopback large-file server for tests and benchmarks: TLS on 127.0.0.1 with the test PKI, speaking
// the put protocol (connect, request, payload) and the get protocol (request, OK or failure). Payloads
// are streamed through their digest without being held, and the digest is checked. Every answer can
// be scripted to misbehave. Each connection is bounded in time. It also serves connections the test
// cloud hands over, so that the deployment's one server address answers the large-file protocols too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "Source/Actors/LFO/Protocol/LFOPutMessages.h"
#include "Tools/TestCloud/TestCloud.h"

namespace LfoServer {

using Bytes = std::vector<std::uint8_t>;

struct Script {
  enum class PutAnswer : std::uint8_t { ok, retry, unneeded };
  // How the server's next answer goes wrong (every answer of the connection, from the one named).
  enum class Fault : std::uint8_t {
    none,
    closeAfterBytes,  // the first `closeAfter` bytes of the answer, then close
    messageSize4,     // a header whose message_size is 4
    unknownMagic,     // a header with magic 0x1234 and message_size 8
    hugeSize,         // a header announcing 0xFFFFFFFF bytes, then silence
    stall,            // nothing at all until the connection's time bound
    connectReply9,    // (connect only) a 9-byte connect reply
    wrongType,        // a well-formed message of another type (a put OK for the connect reply, else a connect reply)
    stallAfterBytes,  // the first `closeAfter` bytes of the answer, then nothing until the time bound
    announcedSize,    // the answer with `announcedSize` as its message_size, then close
  };
  enum class FaultAt : std::uint8_t { connect, request, payload, get };

  PutAnswer putAnswer = PutAnswer::ok;
  std::uint64_t uploadID = 0x1122334455667788;
  std::uint32_t retryDelaySec = 30;
  std::uint32_t unneededReason = 2;
  Fault fault = Fault::none;
  FaultAt faultAt = FaultAt::connect;
  std::size_t closeAfter = 0;
  std::uint32_t announcedSize = 0;
  // Cuts the connection after this many payload bytes were read (none: read all).
  std::optional<std::uint64_t> dropPayloadAfter;
  // Stops reading a payload after this many bytes until Server::ReleaseHolds() (or the connection's bound).
  std::optional<std::uint64_t> holdPayloadAfter;
  // The stream id written into put answers and payload responses (none: the request's).
  std::optional<std::uint32_t> answerStreamID;
  // The reason of payload responses (none: 0 when the digest matched, else 1).
  std::optional<std::uint32_t> payloadReason;
  // Files served by get, by path; a path not listed is answered with a failure.
  std::map<std::string, Bytes> files;
  std::uint32_t okOffset = 0;  // the offset written into OK answers
  std::uint16_t failureCode = 2;
  std::string failureText = "not found";
  TestCloud::Script::Leaf leaf = TestCloud::Script::Leaf::localhost;
  std::chrono::milliseconds connectionLimit{30000};
  // Also takes the SHA-256 of every payload (Upload::sha256); off for throughput measurements.
  bool recordSha256 = true;
};

struct Upload {
  std::uint64_t uploadID = 0;
  std::uint32_t streamID = 0;
  std::uint32_t payloadSize = 0;
  std::uint8_t checksumType = 0;
  std::uint64_t bytesRead = 0;
  bool digestMatched = false;
  Bytes sha256;    // of the payload bytes as read
  Bytes fileName;  // from the request before it
  Bytes fileHash;  // from the request before it
};

// A get request as the server received it.
struct Get {
  Bytes agentId;
  std::uint32_t offset = 0;
  Bytes path;
};

struct Counters {
  std::uint64_t connections = 0;
  std::uint64_t tlsFailures = 0;
  std::uint64_t connects = 0;
  std::uint64_t requests = 0;
  std::uint64_t payloads = 0;
  std::uint64_t gets = 0;
  std::uint64_t malformed = 0;  // messages that did not parse (the connection is closed)
  std::uint64_t closed = 0;
  std::uint64_t holding = 0;  // payloads held now (Script::holdPayloadAfter)
};

class Server {
 public:
  static std::unique_ptr<Server> Start(const TestCloud::Pki& pki, Script script, std::string& error);
  ~Server();
  std::uint16_t port() const { return port_; }
  void SetScript(Script script);
  // Scripts for the next connections, one each in order; after them the script set last applies.
  void QueueScripts(std::vector<Script> scripts);
  Counters counters() const;
  std::vector<Upload> uploads() const;
  // The put requests read, in order.
  std::vector<LFO::LFOPutRequest> requests() const;
  // Lets every held payload, and every later one, go on.
  void ReleaseHolds();
  std::vector<Bytes> getPaths() const;
  std::vector<Get> gets() const;
  bool WaitUntil(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds limit) const;
  // Serves, on the calling thread and under this server's script and counts, a TLS connection that
  // another server accepted and whose first message's header it read (the test cloud hands over the
  // connections that open with a put connect or a get request). Returns when the connection ends; the
  // caller still owns `ssl` and `fd`.
  void ServeHandedOver(SSL* ssl, int fd, std::span<const std::uint8_t, 8> firstHeader);
  void Stop();

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
};

}  // namespace LfoServer
