#!/usr/bin/env bash
# Test certificates for the certificate check, made fresh with openssl in FOLDER:
#   ca.crt                  an authority
#   server.crt/.key         signed by it, for 127.0.0.1 and localhost
#   other.crt/.key          self-signed, for other.example
# and each certificate also as .der.
#   make-test-certificates.sh FOLDER
set -euo pipefail
cd "$1"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vorda Test Authority" \
    -keyout ca.key -out ca.crt -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "extendedKeyUsage=serverAuth" \
    "basicConstraints=CA:FALSE" >server.ext
quiet openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.crt
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=other.example" \
    -keyout other.key -out other.crt -addext "subjectAltName=DNS:other.example"
for name in ca server other; do
    quiet openssl x509 -in "$name.crt" -outform DER -out "$name.der"
done
