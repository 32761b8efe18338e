#pragma once
// The OpenSSL client context of a session: minimum protocol version, trust store, and the options the
// stream tasks rely on (partial writes, a peer's close without close_notify read as end of stream).

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "Platform/Tls/Error.h"

namespace Platform::Tls {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// Builds the client context; the error names OpenSSL's reason.
SslCtxPtr MakeClientContext(int minimumProtocolVersion, const std::string& trustAnchorsFile, std::string& whyNot);

// The OpenSSL error queue as one line (and cleared), for error descriptions.
std::string TakeOpenSslErrors();

}  // namespace Platform::Tls
