#!/bin/sh
# Makes the throw-away PKI used by the network tests:
#   ca.pem                    test CA (the only root the tests trust)
#   server.pem/server.key     signed by the CA for zgloszenia/other/proxy.tq.example,
#                             localhost and 127.0.0.1
#   wrong.pem/wrong.key       signed by the CA for wrong.tq.example only
#   selfsigned.pem/.key       self-signed for zgloszenia.tq.example (not trusted)
# All certificates start a day in the past so small clock skew does not matter.
# Usage: make_certs.sh OUTDIR
set -eu

out=${1:?usage: make_certs.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
end=$(date -u -d '+10 years' +%Y%m%d%H%M%SZ)

mkdir "$work/new"
: > "$work/index.txt"
echo 1000 > "$work/serial"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $work/index.txt
new_certs_dir = $work/new
serial = $work/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = \$ENV::SAN
[v3_self]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
subjectAltName = \$ENV::SAN
CNF

# key_and_csr NAME CN
key_and_csr() {
    openssl req -new -newkey rsa:2048 -nodes -config "$work/ca.cnf" \
        -subj "/CN=$2" -keyout "$out/$1.key" -out "$work/$1.csr" 2>/dev/null
}

# sign NAME EXTENSIONS [extra openssl-ca options]
sign() {
    name=$1 ext=$2
    shift 2
    openssl ca -batch -notext -config "$work/ca.cnf" -extensions "$ext" \
        -startdate "$start" -enddate "$end" \
        -in "$work/$name.csr" -out "$out/$name.pem" "$@" 2>/dev/null
}

export SAN=DNS:unused
key_and_csr ca "tq-submit test CA"
sign ca v3_ca -selfsign -keyfile "$out/ca.key"

SAN=DNS:zgloszenia.tq.example,DNS:other.tq.example,DNS:proxy.tq.example,DNS:localhost,IP:127.0.0.1
key_and_csr server zgloszenia.tq.example
sign server v3_server -cert "$out/ca.pem" -keyfile "$out/ca.key"

SAN=DNS:wrong.tq.example
key_and_csr wrong wrong.tq.example
sign wrong v3_server -cert "$out/ca.pem" -keyfile "$out/ca.key"

SAN=DNS:zgloszenia.tq.example
key_and_csr selfsigned zgloszenia.tq.example
sign selfsigned v3_self -selfsign -keyfile "$out/selfsigned.key"

for name in server wrong; do
    openssl verify -CAfile "$out/ca.pem" "$out/$name.pem" >/dev/null
done
chmod 600 "$out"/*.key
echo "test certificates written to $out"
