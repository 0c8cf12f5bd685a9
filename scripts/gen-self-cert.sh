#!/bin/sh
# Regenerates the certificate material built into the program
# (lib/tls/certs): a root CA and a localhost certificate issued by it,
# with the localhost private key. Run once; the output is committed.
#
# The root's private key is thrown away on purpose: nothing else can ever be
# issued under the built-in root, and the localhost key (which is public, it
# ships inside the program) cannot sign because its certificate is CA:FALSE.
set -eu

out="${1:-$(dirname "$0")/../lib/tls/certs}"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Minimal configuration so that no default extensions sneak in.
cat >"$work/root.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
x509_extensions = root_ext
[dn]
C = EE
ST = Harjumaa
L = Tallinn
O = Tarvik
CN = Tarvik Root CA
[root_ext]
basicConstraints = critical, CA:true
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

cat >"$work/leaf.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
[leaf_ext]
basicConstraints = critical, CA:false
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = none
authorityKeyIdentifier = keyid:always
EOF

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:4096 \
  -pkeyopt rsa_keygen_pubexp:65537 -out "$work/root.key"
openssl req -new -x509 -config "$work/root.cnf" -key "$work/root.key" \
  -sha256 -days 1826 -set_serial "0x$(openssl rand -hex 16)" -out "$work/root.pem"

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:4096 \
  -pkeyopt rsa_keygen_pubexp:65537 -out "$work/localhost.key"
openssl req -new -config "$work/leaf.cnf" -key "$work/localhost.key" \
  -out "$work/localhost.csr"
openssl x509 -req -in "$work/localhost.csr" -CA "$work/root.pem" \
  -CAkey "$work/root.key" -set_serial "0x$(openssl rand -hex 16)" \
  -sha256 -days 36500 -extfile "$work/leaf.cnf" -extensions leaf_ext \
  -out "$work/localhost.pem"

openssl verify -CAfile "$work/root.pem" -purpose sslserver "$work/localhost.pem"

# Text form only, no human-readable dump in the files.
openssl x509 -in "$work/root.pem" -out "$out/root.pem"
openssl x509 -in "$work/localhost.pem" -out "$out/localhost.pem"
openssl pkey -in "$work/localhost.key" -out "$out/localhost.key"
chmod 644 "$out/root.pem" "$out/localhost.pem" "$out/localhost.key"
echo "written to $out"
