#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server pair it signed for
# localhost, 127.0.0.1 and ::1 (P-256 keys, valid two days) in the folder given:
# ca.pem, server.pem (leaf, then the CA) and server.key. For the HTTPS interop,
# stress and benchmark scripts; nothing made here is ever committed.
set -euo pipefail
dir=${1:?usage: tools/make-test-certificates.sh FOLDER}
mkdir -p "$dir"
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Kiv test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "basicConstraints=CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out leaf.pem 2>/dev/null
cat leaf.pem ca.pem >server.pem
rm -f server.csr server.ext leaf.pem ca.srl
