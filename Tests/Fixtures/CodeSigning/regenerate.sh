#!/usr/bin/env bash
# Regenerates the code-signing test identities: a trust anchor, the maker's identity (leaf OU
# "Q7V2M9K4R8") and a second identity with another OU, both issued by the anchor, and a stranger's
# anchor with a leaf that claims the maker's OU but does not chain to the trusted anchor. Validity is
# 100 years so the fixtures never expire under a test.
set -euo pipefail
cd "$(dirname "$0")"
days=36500

root() {
  local name=$1 cn=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days "$days" \
    -subj "/O=QV Test Code Signing/CN=$cn" -keyout "$name.key" -out "$name.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {
  local name=$1 ou=$2 ca=$3
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -subj "/O=QV Test Code Signing/OU=$ou/CN=Test Signer $ou" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days "$days" -sha256 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  cat "$name.pem" "$ca.pem" > "$name-chain.pem"
  rm -f "$name.csr" "$name.ext" "$name.pem"
}
root anchor "QV Test Code Signing Root"
root stranger-anchor "Stranger Root"
leaf maker Q7V2M9K4R8 anchor
leaf other T3ST0THER1 anchor
leaf stranger Q7V2M9K4R8 stranger-anchor
rm -f anchor.srl stranger-anchor.srl anchor.key stranger-anchor.key stranger-anchor.pem
