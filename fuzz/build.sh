#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer), outside the CMake tree, and makes each one's
# seed corpus with openssl and small scripts. With a number of seconds, also
# runs every target (or those named after it) that long, one after the other,
# and prints for each its executions per second, total executions, coverage
# and whether it found anything.
#
#   fuzz/build.sh [segundos [alvo...]]   (output in build-fuzz/, or $ORVALIS_FUZZ_DIR)
#
# Targets: json_fuzz (JSON rules, request bodies, settings), certutil_fuzz
# (certificate descriptions), manifesto_fuzz (update manifest), assuan_fuzz
# (pinentry answers), pkcs11_fuzz (token module answers), pkcs12_fuzz (PFX).
# Per target: seeds in sementes/<alvo>, the growing corpus in corpus/<alvo>,
# crashing inputs in achados/<alvo>, the last run's output in logs/<alvo>.log.
# Replay one input: build-fuzz/<alvo> achados/<alvo>/crash-…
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
alvos=(json_fuzz certutil_fuzz manifesto_fuzz assuan_fuzz pkcs11_fuzz pkcs12_fuzz)
mkdir -p "$saida/obj" "$saida/logs"
for a in "${alvos[@]}"; do mkdir -p "$saida/sementes/$a" "$saida/corpus/$a" "$saida/achados/$a"; done

flags=(-std=c++2b -g -O1 -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -fno-omit-frame-pointer
       -D__cpp_concepts=202002L -Wno-macro-redefined -I "$raiz/src"
       $(pkg-config --cflags p11-kit-1)
       -DORVALIS_ORIGEM_APLICACAO='"https://app.orvalis.com.br"'
       -DORVALIS_ORIGEM_SITE='"https://www.orvalis.com.br"')

# What each target links, beside the core; every object is compiled once.
nucleo=(src/core/erro.cpp src/core/erro_openssl.cpp src/core/formato.cpp src/core/codificacao.cpp
        src/core/json.cpp src/core/memoria_segura.cpp)
declare -A fontes bibliotecas
fontes[json_fuzz]="src/config/config.cpp src/server/corpos.cpp src/platform/base/arquivos_posix.cpp
  src/platform/base/pastas_linux.cpp src/platform/base/aleatorio_linux.cpp fuzz/json_fuzz.cpp"
bibliotecas[json_fuzz]="-lcrypto -lfmt"
fontes[certutil_fuzz]="src/certutil/certutil.cpp fuzz/certutil_fuzz.cpp"
bibliotecas[certutil_fuzz]="-lcrypto -lfmt"
fontes[manifesto_fuzz]="src/update/manifesto.cpp src/update/cliente_http.cpp fuzz/manifesto_fuzz.cpp"
bibliotecas[manifesto_fuzz]="-lcurl -lcrypto -lfmt"
fontes[assuan_fuzz]="src/platform/certstore/pkcs11/pinentry_linux.cpp src/platform/processo/processo_linux.cpp
  src/platform/processo/programa_no_path_linux.cpp
  fuzz/assuan_fuzz.cpp"
bibliotecas[assuan_fuzz]="-lcrypto -lfmt -lpthread"
fontes[pkcs11_fuzz]="src/platform/certstore/pkcs11/certstore_pkcs11.cpp src/platform/certstore/pkcs11/pinentry_linux.cpp
  src/platform/processo/processo_linux.cpp src/platform/processo/programa_no_path_linux.cpp fuzz/pkcs11_fuzz.cpp"
bibliotecas[pkcs11_fuzz]="$(pkg-config --libs p11-kit-1) -lcrypto -lfmt -lpthread"
fontes[pkcs12_fuzz]="src/platform/base/arquivos_posix.cpp src/platform/base/pastas_linux.cpp
  src/platform/base/aleatorio_linux.cpp src/logger/logger.cpp src/certutil/certutil.cpp
  src/signer/pkcs12.cpp src/signer/a1.cpp src/signer/rfc6979.cpp src/signer/inversao_modular.cpp
  src/signer/ed25519ph.cpp
  fuzz/pkcs12_fuzz.cpp"
bibliotecas[pkcs12_fuzz]="-lcrypto -lsodium -lfmt -lpthread"

objeto() { echo "$saida/obj/$(echo "$1" | tr / _).o"; }

# Stale when the source or any header it included (from its .d file) is newer.
desatualizado() {
  local o="$1" d="${1%.o}.d" f
  [ -e "$o" ] && [ -e "$d" ] || return 0
  for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$d"); do
    [ "$f" -nt "$o" ] && return 0
  done
  return 1
}

# Two compilations at a time: the machine is shared.
declare -A vistos
compilando=0
for a in "${alvos[@]}"; do
  for f in "${nucleo[@]}" ${fontes[$a]}; do
    [ -n "${vistos[$f]:-}" ] && continue
    vistos[$f]=1
    o="$(objeto "$f")"
    desatualizado "$o" || continue
    "$cxx" "${flags[@]}" -MMD -MF "${o%.o}.d" -c "$raiz/$f" -o "$o" &
    compilando=$((compilando + 1))
    if [ "$compilando" -ge 2 ]; then
      wait -n
      compilando=$((compilando - 1))
    fi
  done
done
while [ "$compilando" -gt 0 ]; do
  wait -n
  compilando=$((compilando - 1))
done
for a in "${alvos[@]}"; do
  objetos=()
  for f in "${nucleo[@]}" ${fontes[$a]}; do objetos+=("$(objeto "$f")"); done
  # shellcheck disable=SC2086
  "$cxx" -fsanitize=fuzzer,address,undefined "${objetos[@]}" -o "$saida/$a" ${bibliotecas[$a]}
done

# ---------------------------------------------------------------------------
# Seeds.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
sem() { printf '%b' "$2" > "$saida/sementes/$1/$3"; }

# JSON: the three request bodies, the settings file as the agent writes it,
# and the rules' corners (case, duplicates, escapes, what follows the value).
hash32="$(head -c 32 /dev/zero | tr '\0' '\021' | base64 -w0)"
sem json_fuzz '{"pfx_base64":"MIIJQQIBAzCCCQcGCSqGSIb3DQEHAaCCCPgEggj0","senha":"1234"}' a1
sem json_fuzz "{\"certificado_id\":\"$(printf '%064d' 7)\",\"hash_base64\":\"$hash32\",\"algoritmo\":\"SHA256\"}" assinar
sem json_fuzz '{"habilitar":true}' autostart
sem json_fuzz '{\n  "porta": "47100",\n  "porta_ui": "47101",\n  "dominio_agente": "",\n  "origens_permitidas": [\n    "https://app.orvalis.com.br",\n    "https://www.orvalis.com.br"\n  ],\n  "iniciar_com_windows": true,\n  "exigir_pareamento": true,\n  "token_pareamento": "0123456789abcdef0123456789abcdef0123456789abcdef",\n  "nivel_log": "info",\n  "cert_tls_personalizado": "",\n  "key_tls_personalizado": ""\n}' config
sem json_fuzz '{"CERTIFICADO_ID":"a","Hash_Base64":"QQ==\\r\\n","algoritmo":null,"\\u212Aey":1,"\\u017Fenha":"x"}' caixa
sem json_fuzz '{"senha":"a","senha":"b","Senha":"c","origens_permitidas":null,"lista":["a",null,"b"]}' duplicadas
sem json_fuzz '\xef\xbb\xbf{"texto":"\\u00e7\\ud83d\\ude00\\ud800\\u2028<&>\\"\\\\\\/\\b\\f\\n\\r\\t","logico":false}' escapes
sem json_fuzz '{"texto":"caf\xc3\xa9 \xff\xfe","segredo":"\xed\xa0\x80"} {"texto":"depois"}' utf8
sem json_fuzz '{"a":[1,-0.5e+10,{"b":[[],{}]},true,false,null],"habilitar":"sim"}' tipos
sem json_fuzz 'null' nulo
sem json_fuzz '{"porta":"1","x":[1E400,-1e-400,123456789012345678901234567890]}' numeros
sem json_fuzz '[{"senha":"x"}]' lista
sem json_fuzz "$(printf '{"a":%.0s' {1..40})1$(printf '}%.0s' {1..40})" aninhado

# Certificates: ICP-Brasil-style holders (name:CPF, name:CNPJ) with the
# otherName SANs of 2.16.76.1.3.1 and .3, key usages, an authority, an old
# UTCTime and a far GeneralizedTime, a BMPString name, several CNs.
sc="$saida/sementes/certutil_fuzz"
openssl ecparam -name prime256v1 -out "$tmp/p256.pem"
openssl req -x509 -newkey ec:"$tmp/p256.pem" -nodes -days 1 \
  -subj "/CN=AC RAIZ SEMENTE" -keyout "$tmp/ac.key" -out "$tmp/ac.crt" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl x509 -in "$tmp/ac.crt" -outform DER -out "$sc/ac.der"
mkdir -p "$tmp/ca"
: > "$tmp/ca/index.txt"
echo 01 > "$tmp/ca/serial"
cat > "$tmp/ca.cnf" <<FIM
[ca]
default_ca = ac
[ac]
database = $tmp/ca/index.txt
new_certs_dir = $tmp/ca
serial = $tmp/ca/serial
default_md = sha256
policy = livre
unique_subject = no
[livre]
commonName = supplied
[req]
distinguished_name = dn
string_mask = default
utf8 = yes
prompt = no
[dn]
CN = \xce\xa9MEGA A\xc3\x87\xc3\x83O:12345678901
FIM
printf '%b' "$(cat "$tmp/ca.cnf")" > "$tmp/ca.cnf.utf8" && mv "$tmp/ca.cnf.utf8" "$tmp/ca.cnf"
cert() {  # nome chave subject dias extensões...
  local nome="$1" chave="$2" subj="$3" dias="$4"
  shift 4
  local ext="$tmp/$nome.ext"
  : > "$ext"
  for e in "$@"; do echo "$e" >> "$ext"; done
  openssl req -new -newkey "$chave" -nodes -subj "$subj" -keyout "$tmp/$nome.key" \
    -out "$tmp/$nome.csr" -utf8 2>/dev/null
  openssl x509 -req -in "$tmp/$nome.csr" -CA "$tmp/ac.crt" -CAkey "$tmp/ac.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days "$dias" -extfile "$ext" -outform DER \
    -out "$sc/$nome.der" 2>/dev/null
}
cert pf rsa:2048 "/C=BR/O=ICP-Brasil/OU=Secretaria da Receita Federal do Brasil - RFB/OU=RFB e-CPF A3/CN=FULANO DE TAL:12345678901" 1095 \
  "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment" \
  "subjectAltName=otherName:2.16.76.1.3.1;PRINTABLESTRING:010119801234567890100000000000000000000000000SSPSP,otherName:2.16.76.1.3.6;PRINTABLESTRING:000000000000,email:fulano@example.com.br" \
  "extendedKeyUsage=clientAuth,emailProtection"
cert pj ec:"$tmp/p256.pem" "/C=BR/O=ICP-Brasil/OU=RFB e-CNPJ A1/CN=EMPRESA EXEMPLO LTDA:12345678000199" 365 \
  "keyUsage=critical,digitalSignature,nonRepudiation" \
  "subjectAltName=otherName:2.16.76.1.3.4;PRINTABLESTRING:010119801234567890100000000000000000000000000SSPSP,otherName:2.16.76.1.3.2;PRINTABLESTRING:FULANO DE TAL,otherName:2.16.76.1.3.3;PRINTABLESTRING:12345678000199,otherName:2.16.76.1.3.7;PRINTABLESTRING:000000000000"
cert cifragem rsa:1024 "/CN=SO CIFRA:1234567890" 30 "keyUsage=keyEncipherment"
cert sem_uso ec:"$tmp/p256.pem" "/CN=PRIMEIRO:11111111111/CN=ULTIMO:22222222222222" 30 \
  "basicConstraints=CA:FALSE"
cert multivalor ed25519 "/CN=NOME:12345678901/O=EXEMPLO" 30 "keyUsage=nonRepudiation,decipherOnly"
# Dates openssl x509 cannot set: through openssl ca, with a BMPString name.
openssl req -new -config "$tmp/ca.cnf" -newkey ec:"$tmp/p256.pem" -nodes -keyout "$tmp/d.key" \
  -out "$tmp/d.csr" 2>/dev/null
for datas in 19991231235959Z:20000101000000Z 20240101000000Z:20510101000000Z; do
  openssl ca -batch -config "$tmp/ca.cnf" -cert "$tmp/ac.crt" -keyfile "$tmp/ac.key" \
    -in "$tmp/d.csr" -startdate "${datas%:*}" -enddate "${datas#*:}" -notext \
    -out "$tmp/d.pem" 2>/dev/null
  openssl x509 -in "$tmp/d.pem" -outform DER -out "$sc/datas_${datas:16:4}.der"
done
printf 'garbage' > "$sc/lixo"

# Manifests: the agent's own version, newer ones over https, http and
# capitals, missing and empty members, what follows the value.
sem manifesto_fuzz '{"versao":"1.0.0","url_download":"https://www.orvalis.com.br/apps/assinador/1.0.0.exe","sha256":"'"$(printf '%064d' 0)"'","obrigatoria":false}' mesma
sem manifesto_fuzz '{"versao":"2.0.0","url_download":"https://www.orvalis.com.br/apps/assinador/2.0.0.exe","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","obrigatoria":true}' nova
sem manifesto_fuzz '{"Versao":"0.9","URL_DOWNLOAD":"http://exemplo.com/a.exe","Sha256":""}' http
sem manifesto_fuzz '{"versao":"3","url_download":"HTTPS://EXEMPLO.COM/A.EXE"}\n<html>' maiusculas
sem manifesto_fuzz '{"versao":"4","url_download":"java\\u0000script:\\n\xff"}' controle
sem manifesto_fuzz '{"versao":""}' vazia
sem manifesto_fuzz '{"obrigatoria":"sim"}' tipo
sem manifesto_fuzz '{"versao":"2","tamanho":1E400,"sha256":"-0.0e-999"}' numeros

# Pinentry: its first byte asks for the retry text; then what the program says.
ok5='OK\nOK\nOK\nOK\nOK\n'
sem assuan_fuzz "\\x00OK Pleased to meet you\\n${ok5}D 1234\\nOK\\nOK closing connection\\n" pin
sem assuan_fuzz "\\x01OK Pleased to meet you\\n${ok5}OK\\n# comentário\\nS PINENTRY_LAUNCHED 123\\nD 7391-%C3%A7%25%0A\\nD mais\\nOK\\n" escapes
sem assuan_fuzz "\\x00OK\\n${ok5}INQUIRE QUALITY 1234\\nERR 83886179 Operation cancelled <Pinentry>\\n" cancelado
sem assuan_fuzz "\\x00OK\\nOK\\nERR 536870913 falha\\x07 estranha\\n" erro
sem assuan_fuzz "\\x00OK\\n${ok5}D %G1\\nOK\\n" escape_ruim
sem assuan_fuzz "\\x00OK\\n${ok5}D $(head -c 300 /dev/zero | tr '\0' 'p')\\nOK\\n" pin_longo
sem assuan_fuzz "\\x00OK\\n${ok5}SEGREDO\\n" linha_estranha

# Token modules, in the target's own layout (fuzz/pkcs11_fuzz.cpp): the PIN,
# then per slot its id, label, serial, flags (XOR CKF_TOKEN_INITIALIZED) and
# objects, each a class and attributes naming the target's own certificates'
# parts. Whatever follows makes the module stray call by call.
python3 - "$saida/sementes/pkcs11_fuzz" <<'EOF'
import struct, sys, os
pasta = sys.argv[1]
VALUE, ID, CATEGORIA, CONFIAVEL, TIPO_CHAVE, MODULO, EXPOENTE, PONTO, PARAMS, SEMPRE, TIPO_CERT, CLASSE = range(12)
CERT, PRIV, PUB, DADOS = range(4)
# value kinds: 2 DER, 3 modulus, 4 modulus with a leading zero, 5 exponent, 6 point, 7 wrapped
# point, 8 long-form wrapped point, 9 curve, 10 CKK_RSA, 11 CKK_EC, 12 ulong, 13 true, 14 false,
# 15 (+16k) an id letter; 0 raw bytes, 1 sensitive.
def v(tipo, pronto=0, extra=b""): return bytes([tipo, pronto]) + extra
def ident(k): return bytes([15 + 16 * k, 0])
def obj(classe, *attrs): return bytes([classe, len(attrs)]) + b"".join(bytes([t]) + val for t, val in attrs)
def slot(ident_, rotulo, serie, flags, *objs):
    return (bytes([ident_, len(rotulo)]) + rotulo + bytes([len(serie)]) + serie +
            struct.pack(">I", flags) + bytes([len(objs)]) + b"".join(objs))
def tape(pin, *slots): return bytes([len(pin)]) + pin + bytes([len(slots)]) + b"".join(slots)
LOGIN, PIN_PAD = 0x4, 0x100
rsa = slot(1, b"ORVALIS A3", b"0001", LOGIN,
           obj(CERT, (VALUE, v(2, 0)), (ID, ident(0))),
           obj(PRIV, (ID, ident(0)), (TIPO_CHAVE, v(10)), (MODULO, v(4, 0)), (EXPOENTE, v(5, 0))))
ec = slot(2, b"TOKEN EC", b"0002", LOGIN,
          obj(CERT, (VALUE, v(2, 1)), (ID, ident(1))),
          obj(PRIV, (ID, ident(1)), (TIPO_CHAVE, v(11)), (PARAMS, v(9, 1))),
          obj(PUB, (ID, ident(1)), (PONTO, v(7, 1))))
p384 = slot(3, b"P384", b"", LOGIN,
            obj(CERT, (VALUE, v(2, 2)), (ID, ident(2))),
            obj(PRIV, (ID, ident(2)), (TIPO_CHAVE, v(11)), (PONTO, v(8, 2)), (SEMPRE, v(13))))
ac = slot(4, b"COM AC", b"0004", 0,
          obj(CERT, (VALUE, v(2, 3)), (CATEGORIA, v(12, 0, struct.pack(">I", 2)))),
          obj(CERT, (VALUE, v(2, 0)), (CONFIAVEL, v(13))),
          obj(CERT, (VALUE, v(2, 4))),
          obj(PRIV, (TIPO_CHAVE, v(10)), (MODULO, v(3, 0))))
pinpad = slot(5, b"PIN PAD", b"0005", LOGIN | PIN_PAD,
              obj(CERT, (VALUE, v(2, 1)), (ID, ident(3))),
              obj(PRIV, (ID, ident(2)), (TIPO_CHAVE, v(11)), (PONTO, v(6, 1))))
cru = slot(6, b"CRU", b"", 0, obj(CERT, (VALUE, v(0, 0, struct.pack(">H", 5) + b"\x30\x03\x02\x01\x00"))))
seeds = {
    "rsa": tape(b"1234", rsa),
    "ec": tape(b"1234", ec),
    "p384_sempre": tape(b"9", p384),
    "autoridades": tape(b"", ac),
    "pin_pad": tape(b"", pinpad, cru),
    "tres": tape(b"1234", rsa, ec, p384),
    # the same token, the module straying on some calls
    "desvios": tape(b"1234", rsa) + bytes([0, 0, 2, 5, 0, 0, 4, 0, 3, 1, 2, 0, 0, 0, 2, 1, 0, 3]),
    "pin_errado": tape(b"1234", ec) + bytes([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4]),
}
for nome, b in seeds.items():
    with open(os.path.join(pasta, nome), "wb") as f:
        f.write(b)
EOF

# PFX files: EC and RSA keys in the two protections exporters use, with one
# iteration so each run is cheap, and one with openssl's usual counts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=SEMENTE:12345678901" \
  -days 30 -keyout "$tmp/ec.key" -out "$tmp/ec.crt" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=SEMENTE RSA" \
  -days 30 -keyout "$tmp/rsa.key" -out "$tmp/rsa.crt" 2>/dev/null
s12="$saida/sementes/pkcs12_fuzz"
openssl pkcs12 -export -inkey "$tmp/ec.key" -in "$tmp/ec.crt" -passout pass:fuzz \
  -iter 1 -nomaciter -out "$s12/ec_aes.pfx"
openssl pkcs12 -export -legacy -inkey "$tmp/ec.key" -in "$tmp/ec.crt" -passout pass:fuzz \
  -iter 1 -nomaciter -out "$s12/ec_legado.pfx"
openssl pkcs12 -export -legacy -inkey "$tmp/rsa.key" -in "$tmp/rsa.crt" -passout pass:fuzz \
  -iter 1 -nomaciter -out "$s12/rsa_legado.pfx"
openssl pkcs12 -export -inkey "$tmp/rsa.key" -in "$tmp/rsa.crt" -passout pass:fuzz \
  -out "$s12/rsa_aes.pfx"
for a in "${alvos[@]}"; do
  echo "alvo: $saida/$a; sementes: $(ls "$saida/sementes/$a" | wc -l) em $saida/sementes/$a"
done

# ---------------------------------------------------------------------------
# Runs.
[ "${1:-}" = "" ] && exit 0
segundos="$1"
shift
[ "$#" -gt 0 ] && alvos=("$@")
declare -A tamanhoMaximo=([json_fuzz]=16384 [certutil_fuzz]=8192 [manifesto_fuzz]=4096
                          [assuan_fuzz]=8192 [pkcs11_fuzz]=8192 [pkcs12_fuzz]=16384)
cd "$saida"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
resumo=()
for a in "${alvos[@]}"; do
  log="logs/$a.log"
  status=0
  "./$a" -max_total_time="$segundos" -max_len="${tamanhoMaximo[$a]}" -timeout=10 \
    -artifact_prefix="achados/$a/" -print_final_stats=1 "corpus/$a" "sementes/$a" \
    > "$log" 2>&1 || status=$?
  estat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1 || true; }
  cobertura="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)"
  inicial="$(grep -m1 -E 'INITED|DONE' "$log" | grep -o 'cov: [0-9]*' | cut -d' ' -f2 || true)"
  achados="$(ls "achados/$a" | wc -l)"
  veredito="nada encontrado"
  [ "$status" -ne 0 ] && veredito="FALHA (saída $status; veja $log)"
  [ "$achados" -gt 0 ] && veredito="$veredito; $achados entrada(s) em achados/$a"
  resumo+=("$(printf '%-15s %8s exec/s %12s execuções  cobertura %s (início %s)  novas %s  rss %s MB  %s' \
    "$a" "$(estat average_exec_per_sec)" "$(estat number_of_executed_units)" "${cobertura:-?}" \
    "${inicial:-?}" "$(estat new_units_added)" "$(estat peak_rss_mb)" "$veredito")")
  echo "${resumo[-1]}"
done
echo
printf '%s\n' "${resumo[@]}"
