// OpenSSL frees its global state (its locks among it) from an exit handler of its own. A worker
// thread that used OpenSSL and is still ending while the process exits then runs OpenSSL's
// per-thread clean-up against those freed locks and crashes the exit. The state is kept until the
// process is gone instead: that choice must reach OpenSSL before any other call into it, so it is
// made before main. Every program links this file (see the top-level CMakeLists.txt).

#include <openssl/crypto.h>

namespace {

[[gnu::constructor(101)]] void KeepOpenSslStateUntilExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
