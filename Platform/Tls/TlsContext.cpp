#include "Platform/Tls/TlsContext.h"

#include <openssl/err.h>

namespace Platform::Tls {

std::string TakeOpenSslErrors() {
  std::string text;
  char buffer[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

SslCtxPtr MakeClientContext(int minimumProtocolVersion, const std::string& trustAnchorsFile, std::string& whyNot) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    whyNot = TakeOpenSslErrors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), minimumProtocolVersion);
  const int loaded = trustAnchorsFile.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get())
                         : SSL_CTX_load_verify_locations(ctx.get(), trustAnchorsFile.c_str(), nullptr);
  if (loaded != 1) {
    whyNot = "cannot load trust anchors " + trustAnchorsFile + ": " + TakeOpenSslErrors();
    return nullptr;
  }
  // The chain is verified during the handshake, but the verdict is handed to the delegate's challenge
  // instead of failing the handshake: the delegate decides.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

}  // namespace Platform::Tls
