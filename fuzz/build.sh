#!/usr/bin/env bash
# Builds the PKCS #12 fuzz target with clang and libFuzzer (AddressSanitizer
# and UndefinedBehaviorSanitizer), outside the CMake tree, and makes a seed
# corpus of valid PFX files with openssl. With a number of seconds, also runs
# the fuzzer that long.
#
#   fuzz/build.sh [segundos]      (output in build-fuzz/, or $ORVALIS_FUZZ_DIR)
#
# Needs clang-16 and libclang-rt-16-dev: clang 14's <expected> support is too
# old for libstdc++ 12. libstdc++ 12 hides <expected> unless __cpp_concepts
# reaches 202002, which clang 16 implements but does not yet announce.
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
saida="${ORVALIS_FUZZ_DIR:-$raiz/build-fuzz}"
cxx="${CXX_FUZZ:-clang++-16}"
if ! command -v "$cxx" > /dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-16-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
fi
mkdir -p "$saida/obj" "$saida/sementes" "$saida/corpus" "$saida/achados"

flags=(-std=c++2b -g -O1 -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -fno-omit-frame-pointer
       -D__cpp_concepts=202002L -Wno-macro-redefined -I "$raiz/src")
fontes=(
  src/core/erro.cpp src/core/erro_openssl.cpp src/core/formato.cpp src/core/codificacao.cpp
  src/core/json.cpp
  src/platform/arquivos_posix.cpp src/platform/pastas_linux.cpp src/platform/aleatorio_linux.cpp
  src/logger/logger.cpp
  src/certutil/certutil.cpp
  src/signer/pkcs12.cpp src/signer/a1.cpp src/signer/rfc6979.cpp src/signer/ed25519ph.cpp
  fuzz/pkcs12_fuzz.cpp
)
objetos=()
for f in "${fontes[@]}"; do
  o="$saida/obj/$(echo "$f" | tr / _).o"
  if [ ! -e "$o" ] || [ "$raiz/$f" -nt "$o" ]; then
    "$cxx" "${flags[@]}" -c "$raiz/$f" -o "$o"
  fi
  objetos+=("$o")
done
"$cxx" -fsanitize=fuzzer,address,undefined "${objetos[@]}" -o "$saida/pkcs12_fuzz" \
  -lcrypto -lsodium -lfmt -lpthread

# Seeds: EC and RSA keys in the two protections exporters use, with one
# iteration so each run is cheap, and one with openssl's usual counts.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=SEMENTE:12345678901" \
  -days 30 -keyout "$tmp/ec.key" -out "$tmp/ec.crt" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=SEMENTE RSA" \
  -days 30 -keyout "$tmp/rsa.key" -out "$tmp/rsa.crt" 2>/dev/null
openssl pkcs12 -export -inkey "$tmp/ec.key" -in "$tmp/ec.crt" -passout pass:fuzz \
  -iter 1 -nomaciter -out "$saida/sementes/ec_aes.pfx"
openssl pkcs12 -export -legacy -inkey "$tmp/ec.key" -in "$tmp/ec.crt" -passout pass:fuzz \
  -iter 1 -nomaciter -out "$saida/sementes/ec_legado.pfx"
openssl pkcs12 -export -legacy -inkey "$tmp/rsa.key" -in "$tmp/rsa.crt" -passout pass:fuzz \
  -iter 1 -nomaciter -out "$saida/sementes/rsa_legado.pfx"
openssl pkcs12 -export -inkey "$tmp/rsa.key" -in "$tmp/rsa.crt" -passout pass:fuzz \
  -out "$saida/sementes/rsa_aes.pfx"
echo "alvo: $saida/pkcs12_fuzz; sementes: $saida/sementes"

if [ "${1:-}" != "" ]; then
  cd "$saida"
  ./pkcs12_fuzz -max_total_time="$1" -max_len=16384 -timeout=10 -artifact_prefix=achados/ \
    -print_final_stats=1 corpus sementes
fi
