#pragma once
// A loopback cloud for tests and the demo: serves the cloud protocol over TLS on 127.0.0.1, answers the
// connect message as scripted, takes Event messages and acknowledges them as scripted, sends Events down,
// and can misbehave on purpose. It counts what it received. Every connection is bounded in time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tls/TlsContext.h"
#include "Source/Communications/Protocol/CloudProtoMessages.h"

namespace TestCloud {

struct Script {
  enum class Reply : std::uint8_t {
    established,    // an Established message with the type byte and agent id below
    eventAck,       // an acknowledgement (a wrong answer to the connect message)
    closeMidFrame,  // the first 12 bytes of an Established message, then close
    hugeSize,       // a header announcing 0xFFFFFFFF bytes, then silence
    silent,         // nothing at all; the connection stays open until its time bound
  };
  enum class Acks : std::uint8_t { all, none, chosen, allButWithheld };
  enum class Leaf : std::uint8_t { localhost, other };

  Reply reply = Reply::established;
  std::uint8_t establishedType = 1;  // raw byte: 1 keep, 2 new; others to test refusal
  UuidBytes agentID{};
  Acks acks = Acks::all;
  std::set<std::uint64_t> ackTxIDs;  // for Acks::chosen
  // For Acks::allButWithheld: the first arrival of each of these transaction ids (over the server's
  // life, across connections) goes unacknowledged; later arrivals are acknowledged.
  std::set<std::uint64_t> withheldOnce;
  std::vector<Communications::CloudProtoEvent> eventsToSend;  // sent after the Established message
  Leaf leaf = Leaf::localhost;
  std::chrono::milliseconds connectionLimit{30000};  // a connection is closed after this long
  // Serves a connection whose first message is a large-file put connect or get request (the cloud's
  // terminal server answers those protocols too), given the TLS connection, its socket and that
  // message's header, already read; returns when the connection ends. None: such a connection is
  // malformed.
  std::function<void(SSL* ssl, int fd, std::span<const std::uint8_t, 8> firstHeader)> handOver;
  // A connection reads nothing more after this many events (a cloud that stopped reading): a sensor
  // writing to it fills the connection's buffers and then waits.
  std::uint64_t eventsReadLimit = UINT64_MAX;
};

struct Counters {
  std::uint64_t connections = 0;  // TCP connections accepted
  std::uint64_t tlsFailures = 0;  // handshakes that failed (a client refusing the server)
  std::uint64_t connectMessages = 0;
  std::uint64_t events = 0;
  std::uint64_t eventBytes = 0;  // whole Event messages, headers included
  std::uint64_t acksReceived = 0;
  std::uint64_t acksSent = 0;
  std::uint64_t eventsSent = 0;
  std::uint64_t malformed = 0;   // messages that did not parse (the connection is then closed)
  std::uint64_t closed = 0;      // connections finished
  std::uint64_t dropped = 0;     // connections cut by DropConnections()
  std::uint64_t handedOver = 0;  // connections served through Script::handOver
};

struct Pki {
  std::string caFile;
  std::string localhostCertFile, localhostKeyFile;
  std::string otherCertFile, otherKeyFile;
  // The committed fixtures under `directory` (Tests/Fixtures/Pki).
  static Pki FromDirectory(const std::string& directory);
};

// A TLS server context for `cert` and `key` presenting the chain up to `ca`, TLS 1.2 at least; none
// (and `error`) when the files do not load.
Platform::Tls::SslCtxPtr ServerContext(const std::string& cert, const std::string& key, const std::string& ca,
                                       std::string& error);

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port). None when the PKI or the socket fails (`error` says why).
  static std::unique_ptr<Server> Start(const Pki& pki, Script script, std::uint16_t port, std::string& error);
  ~Server();

  std::uint16_t port() const { return port_; }
  // Applies to connections accepted from now on.
  void SetScript(Script script);
  Counters counters() const;
  std::vector<Communications::CloudProtoConnectV2> connectMessages() const;
  std::vector<std::uint64_t> receivedTxIDs() const;
  std::vector<std::uint64_t> receivedAckTxIDs() const;
  // Sends `event` down every connection that has already answered its connect message, at its next
  // message boundary. Counted in eventsSent once per connection that wrote it.
  void SendEvent(Communications::CloudProtoEvent event);
  // Cuts every live connection at once (both directions of the socket shut down), wherever it is in a
  // message; the server goes on accepting new ones. Returns how many were cut.
  std::size_t DropConnections();
  // Waits (real time) until `done(counters())` holds; false after `limit`.
  bool WaitUntil(const std::function<bool(const Counters&)>& done, std::chrono::milliseconds limit) const;
  // Closes the listener and every connection, and joins their threads.
  void Stop();

  class Connection;

 private:
  Server() = default;
  void AcceptLoop();

  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
};

}  // namespace TestCloud
