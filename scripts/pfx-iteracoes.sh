#!/usr/bin/env bash
# Makes a PFX with each exporter available on Debian and prints the iteration
# counts it wrote (MAC, certificate safe, key bag): the figures behind
# kMaxIteracoesPFX (src/signer/pkcs12.hpp). Usage: scripts/pfx-iteracoes.sh
set -euo pipefail

# The exporters, needed only here: each command's package when it is missing.
falta=()
for par in openssl:openssl keytool:default-jre-headless certtool:gnutls-bin pk12util:libnss3-tools; do
  command -v "${par%%:*}" > /dev/null || falta+=("${par#*:}")
done
if [ ${#falta[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${falta[@]}"
fi

d="$(mktemp -d)"
trap 'rm -rf "$d"' EXIT
cd "$d"
openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj "/CN=TESTE" -days 2 2> /dev/null

mostrar() {  # name file password
  echo "== $1"
  openssl pkcs12 -info -noout -legacy -in "$2" -passin "pass:$3" 2>&1 | grep -i 'iteration'
}

openssl pkcs12 -export -in c.pem -inkey k.pem -out ossl.p12 -passout pass:s
mostrar "OpenSSL $(openssl version | cut -d' ' -f2) pkcs12 -export" ossl.p12 s
openssl pkcs12 -export -legacy -in c.pem -inkey k.pem -out ossl-legado.p12 -passout pass:s
mostrar "OpenSSL pkcs12 -export -legacy" ossl-legado.p12 s

java="Java $(java -version 2>&1 | head -1 | cut -d'"' -f2)"
keytool -genkeypair -alias a -keyalg RSA -keysize 2048 -dname CN=TESTE -storetype PKCS12 \
  -keystore java.p12 -storepass segredo1 -keypass segredo1 > /dev/null 2>&1
mostrar "$java keytool (PKCS12)" java.p12 segredo1
keytool -J-Dkeystore.pkcs12.legacy -genkeypair -alias a -keyalg RSA -keysize 2048 -dname CN=TESTE \
  -storetype PKCS12 -keystore java-legado.p12 -storepass segredo1 -keypass segredo1 > /dev/null 2>&1
mostrar "$java keytool -J-Dkeystore.pkcs12.legacy (the format of Java 8 before 8u301)" java-legado.p12 segredo1

certtool --to-p12 --load-certificate c.pem --load-privkey k.pem --p12-name a --password s \
  --outder --outfile gnutls.p12 > /dev/null 2>&1
mostrar "GnuTLS $(certtool --version | head -1 | awk '{print $NF}') certtool --to-p12" gnutls.p12 s

mkdir nss
echo s > senha
certutil -N -d sql:nss -f senha
pk12util -i ossl.p12 -d sql:nss -k senha -W s > /dev/null
pk12util -o nss.p12 -n "$(certutil -L -d sql:nss | tail -1 | sed 's/ *u,u,u$//')" -d sql:nss \
  -k senha -W s > /dev/null
mostrar "NSS $(dpkg-query -W -f='${Version}' libnss3-tools) pk12util -o" nss.p12 s
