#!/usr/bin/env bash
# Makes a SoftHSM token in folder $1 for the token store's tests:
#   $1/softhsm2.conf   the configuration to point SOFTHSM2_CONF at
#   $1/tokens/         the token "ORVALIS A3" (user PIN $PIN_TOKEN, default 7391-ção), holding
#     id 01  an RSA-2048 key made on the token, and its certificate (rsa.crt)
#     id 02  a P-256 key made on the token, and its certificate (ec.crt)
#     id 03  a certificate whose key is not on the token (semchave.crt)
#     id 04  the authority's certificate (ac.crt), which is not the user's
#     id 05  a second certificate of the RSA key, stored under an id of its own (outroid.crt)
#     id 06  a certificate (trocada.crt) beside a P-256 key of the same id that is not its own
# and, for the tests to write themselves:
#   enorme.der  a certificate of 100 kB (a long comment inside), too large for the store to read
#               (pkcs11-tool refuses files that large);
#   sempre.der  a P-256 certificate whose private key, sempre.key.der, goes on the token marked
#               to ask for the PIN on every signature.
# Every certificate is issued by ac.crt and says it is no authority.
set -euo pipefail
pasta="$1"
pin="${PIN_TOKEN:-7391-ção}"
so_pin=87654321
modulo=/usr/lib/softhsm/libsofthsm2.so
mkdir -p "$pasta/tokens"
cat > "$pasta/softhsm2.conf" <<FIM
directories.tokendir = $pasta/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
FIM
export SOFTHSM2_CONF="$pasta/softhsm2.conf"
cd "$pasta"
softhsm2-util --init-token --free --label "ORVALIS A3" --so-pin "$so_pin" --pin "$pin" > /dev/null

p11() { pkcs11-tool --module "$modulo" --token-label "ORVALIS A3" "$@" > /dev/null 2>&1; }

printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n' \
  > usuario.ext
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ac.key -out ac.crt \
  -subj "/CN=AC TESTE ORVALIS" -days 3650 -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2> /dev/null
serie=1
# emitir NOME CN PUBLICA [EXTENSOES]: a certificate for the public key in file PUBLICA.
emitir() {
  # The request only carries the name (in UTF-8); the key is the one given.
  openssl req -new -utf8 -key ac.key -subj "/CN=$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -force_pubkey "$3" -CA ac.crt -CAkey ac.key \
    -set_serial "$serie" -days 400 -extfile "${4:-usuario.ext}" -out "$1.crt" 2> /dev/null
  openssl x509 -in "$1.crt" -outform DER -out "$1.der"
  serie=$((serie + 1))
}
# no_token NOME ID TIPO: a key pair made on the token, its public key in NOME.pub.
no_token() {
  p11 --login --pin "$pin" --keypairgen --key-type "$3" --id "$2" --label "$1" "${@:4}"
  p11 --read-object --type pubkey --id "$2" -o "$1.pub.der"
  openssl pkey -pubin -inform DER -in "$1.pub.der" -out "$1.pub"
}
gravar_cert() { p11 --login --pin "$pin" --write-object "$1.der" --type cert --id "$2" --label "$1"; }

no_token rsa 01 rsa:2048 --usage-sign
emitir rsa "FULANO DE TAL:12345678901" rsa.pub
gravar_cert rsa 01

no_token ec 02 EC:prime256v1 --usage-sign
emitir ec "JOÃO DA SILVA:98765432100" ec.pub
gravar_cert ec 02

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out semchave.key 2> /dev/null
openssl pkey -in semchave.key -pubout -out semchave.pub
emitir semchave "SEM CHAVE:11122233344" semchave.pub
gravar_cert semchave 03

openssl x509 -in ac.crt -outform DER -out ac.der
gravar_cert ac 04

emitir outroid "FULANO DE TAL OUTRO:12345678901" rsa.pub
gravar_cert outroid 05

no_token trocada 06 EC:prime256v1 --usage-sign
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out trocada.key 2> /dev/null
openssl pkey -in trocada.key -pubout -out trocada-cert.pub
emitir trocada "CHAVE TROCADA:55566677788" trocada-cert.pub
gravar_cert trocada 06

{ cat usuario.ext; printf 'nsComment=%s\n' "$(head -c 100000 /dev/zero | tr '\0' x)"; } > enorme.ext
emitir enorme "CERTIFICADO ENORME:99988877766" semchave.pub enorme.ext

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out sempre.key 2> /dev/null
openssl pkey -in sempre.key -outform DER -out sempre.key.der
openssl pkey -in sempre.key -pubout -out sempre.pub
emitir sempre "ASSINA COM PIN:22233344455" sempre.pub
