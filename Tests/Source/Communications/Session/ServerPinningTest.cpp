#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "Source/Communications/Session/ServerPinning.h"
#include "Tests/Platform/Tls/TlsTestSupport.h"

namespace {

using namespace Communications;
using Platform::Tls::ServerTrust;
using Platform::Tls::TrustResultType;

std::vector<std::uint8_t> Sha256(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::shared_ptr<QVCommsCertificateInfo> Pin(std::uint64_t length, std::vector<std::uint8_t> digest) {
  return QVCommsCertificateInfo::initWithLength(length, 0, std::move(digest));
}

TEST(ServerPinning, AcceptsOnlyAPassingVerdictWithAPinnedLeaf) {
  const auto leaf = TlsTesting::DerOfPem(TlsTesting::PkiFile("server-localhost.pem"));
  const auto other = TlsTesting::DerOfPem(TlsTesting::PkiFile("server-other.pem"));
  ASSERT_FALSE(leaf.empty());
  ASSERT_FALSE(other.empty());
  const auto exact = Pin(leaf.size(), Sha256(leaf));
  struct Row {
    const char* name;
    TrustResultType verdict;
    std::vector<std::vector<std::uint8_t>> chain;
    CertificatePins pins;
    bool accepted;
  } rows[] = {
      {"pinned leaf, proceed", TrustResultType::proceed, {leaf}, {exact}, true},
      {"pinned leaf, unspecified", TrustResultType::unspecified, {leaf}, {exact}, true},
      {"pinned leaf, recoverable failure", TrustResultType::recoverableTrustFailure, {leaf}, {exact}, false},
      {"pinned leaf, deny", TrustResultType::deny, {leaf}, {exact}, false},
      {"pinned leaf, fatal failure", TrustResultType::fatalTrustFailure, {leaf}, {exact}, false},
      {"digest matches, length differs", TrustResultType::proceed, {leaf}, {Pin(leaf.size() + 1, Sha256(leaf))}, false},
      {"length matches, digest differs", TrustResultType::proceed, {leaf}, {Pin(leaf.size(), Sha256(other))}, false},
      {"second pin matches", TrustResultType::proceed, {leaf}, {Pin(other.size(), Sha256(other)), exact}, true},
      {"no pins", TrustResultType::proceed, {leaf}, {}, false},
      {"other leaf", TrustResultType::proceed, {other}, {exact}, false},
      {"pinned certificate below the leaf only", TrustResultType::proceed, {other, leaf}, {exact}, false},
      {"no certificate at all", TrustResultType::proceed, {}, {exact}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto trust = std::make_shared<const ServerTrust>(row.verdict, row.chain, "");
    const auto credential = PinnedServerCredential(trust, row.pins);
    EXPECT_EQ(credential.has_value(), row.accepted);
    if (credential) EXPECT_EQ(credential->trust, trust);
  }
  EXPECT_FALSE(PinnedServerCredential(nullptr, {exact}).has_value());
}

TEST(ServerPinning, TheDeploymentPinMatchesTheTestLeaf) {
  // pins.txt and the deployment file name the localhost leaf by DER length 489 and this digest.
  const auto leaf = TlsTesting::DerOfPem(TlsTesting::PkiFile("server-localhost.pem"));
  const std::vector<std::uint8_t> digest = {0xb3, 0x2f, 0x34, 0x3d, 0x4a, 0x57, 0x7a, 0xb7, 0xc8, 0xaf, 0x92,
                                            0x54, 0x94, 0x50, 0xa9, 0xe4, 0x82, 0x95, 0x8e, 0x63, 0xb9, 0xc7,
                                            0xf0, 0x96, 0xab, 0x52, 0x88, 0x72, 0x95, 0xa2, 0xf2, 0x61};
  EXPECT_TRUE(LeafMatchesPin(leaf, {Pin(489, digest)}));
}

}  // namespace
