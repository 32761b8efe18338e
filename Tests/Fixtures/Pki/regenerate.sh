#!/usr/bin/env bash
# Regenerates the test PKI: a test CA, a server leaf for "localhost" (and 127.0.0.1) signed by it, and a
# second leaf "other" signed by the same CA (a trusted chain whose leaf matches no pin). Validity is long
# (100 years) so the fixtures never expire under a test. Writes pins.txt: for each leaf the byte length
# and SHA-256 of its DER encoding (what the server pinning compares) and the SHA-256 of its SPKI.
set -euo pipefail
cd "$(dirname "$0")"
days=36500

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days "$days" \
  -subj "/O=Test PKI/CN=Test Root CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

leaf() {
  local name=$1 cn=$2 san=$3
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -subj "/O=Test PKI/CN=$cn" -keyout "$name.key" -out "$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days "$days" -sha256 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
leaf server-localhost localhost "DNS:localhost,IP:127.0.0.1"
leaf server-other other "DNS:other.invalid"
rm -f ca.srl

{
  echo "# leaf  der-length  sha256(der)  sha256(spki)"
  for name in server-localhost server-other; do
    length=$(openssl x509 -in "$name.pem" -outform DER | wc -c)
    der=$(openssl x509 -in "$name.pem" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)
    spki=$(openssl x509 -in "$name.pem" -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)
    echo "$name $length $der $spki"
  done
} > pins.txt
cat pins.txt
