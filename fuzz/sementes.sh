#!/usr/bin/env bash
# Makes the seed corpora of json_fuzz, certutil_fuzz, manifesto_fuzz, assuan_fuzz, pkcs11_fuzz
# and pkcs12_fuzz with openssl and small scripts, in <saida>/sementes/<alvo>/, where
# fuzz/build.sh runs them from. CTest runs it before the targets replay their seeds (label
# fuzz); fuzz/sementes_requisicao.sh does the same for requisicao_fuzz.
#
#   fuzz/sementes.sh <saida>
set -euo pipefail
saida="$1"
for a in json_fuzz certutil_fuzz manifesto_fuzz assuan_fuzz pkcs11_fuzz pkcs12_fuzz; do
  mkdir -p "$saida/sementes/$a"
done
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
