#!/usr/bin/env bash
# Makes what requisicao_fuzz needs beside it, in <saida>/requisicao/ (where fuzz/requisicao.sh
# runs it from): the data it loads (a certificate for the fake store and A1 files, with
# openssl, once), a seed corpus of requests for every route and a dictionary. CTest runs it
# before the target replays its seeds (label fuzz).
#
#   fuzz/sementes_requisicao.sh <saida>
set -euo pipefail
saida="$1/requisicao"
mkdir -p "$saida/sementes" "$saida/dados"

# What the fuzzer loads: the fake store's certificate and the A1 file present
# before each input. Made once, so that the corpus keeps naming their ids.
dados="$saida/dados"
if [ ! -e "$dados/a1.pfx" ]; then
  tmp="$(mktemp -d)"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=LOJA FUZZ:12345678901" \
    -days 3650 -keyout "$tmp/loja.key" -out "$tmp/loja.crt" 2>/dev/null
  openssl x509 -in "$tmp/loja.crt" -outform DER -out "$dados/loja.der"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=A1 FUZZ:98765432100" \
    -days 3650 -keyout "$tmp/a1.key" -out "$tmp/a1.crt" 2>/dev/null
  openssl pkcs12 -export -inkey "$tmp/a1.key" -in "$tmp/a1.crt" -passout 'pass:S3nha#Sentinela!' \
    -iter 1 -nomaciter -out "$dados/a1.pfx"
  openssl x509 -in "$tmp/a1.crt" -outform DER -out "$dados/a1.der"
  # RSA-3072 signs too slowly for an I/O thread: its requests take the CPU pool.
  openssl req -x509 -newkey rsa:3072 -nodes -subj "/CN=RSA FUZZ:11122233344" \
    -days 3650 -keyout "$tmp/rsa.key" -out "$tmp/rsa.crt" 2>/dev/null
  openssl pkcs12 -export -inkey "$tmp/rsa.key" -in "$tmp/rsa.crt" -passout 'pass:S3nha#Sentinela!' \
    -iter 1 -nomaciter -out "$dados/rsa.pfx"
  openssl x509 -in "$tmp/rsa.crt" -outform DER -out "$dados/rsa.der"
  rm -rf "$tmp"
fi

# Seeds: the first byte is the fuzzer's options (bit 0: pairing required;
# bit 1: the client has gone when the server looks; bits 2-3: bytes per read).
python3 - "$saida/sementes" "$dados" "$saida/requisicao.dict" <<'PY'
import base64, hashlib, os, sys

sementes, dados, dicionario = sys.argv[1:4]
token = "7f3a9c0d5e2b4a6f8c1d3e5f7a9b0c2d4e6f8a1b3c5d7e9f"
senha = "S3nha#Sentinela!"
ler = lambda n: open(os.path.join(dados, n), "rb").read()
ident = lambda n: hashlib.sha256(ler(n)).hexdigest()
id_loja, id_a1, id_rsa = ident("loja.der"), ident("a1.der"), ident("rsa.der")
pfx_a1 = base64.b64encode(ler("a1.pfx")).decode()
pfx_rsa = base64.b64encode(ler("rsa.pfx")).decode()
h32 = base64.b64encode(hashlib.sha256(b"fuzz").digest()).decode()
h48 = base64.b64encode(hashlib.sha384(b"fuzz").digest()).decode()
h64 = base64.b64encode(hashlib.sha512(b"fuzz").digest()).decode()
app = "https://app.orvalis.com.br"
local = "https://127.0.0.1:47100"
estranha = "https://evil.example"

def pedido(metodo, alvo, corpo=None, origem=None, tok=token, host="127.0.0.1:47100",
           extras=(), versao="1.1", chunked=False):
    linhas = [f"{metodo} {alvo} HTTP/{versao}"]
    if host is not None:
        linhas.append(f"Host: {host}")
    if origem:
        linhas.append(f"Origin: {origem}")
    if tok is not None:
        linhas.append(f"X-Pairing-Token: {tok}")
    linhas += list(extras)
    c = b""
    if corpo is not None:
        c = corpo.encode() if isinstance(corpo, str) else corpo
        linhas.append("Content-Type: application/json")
        if chunked:
            linhas.append("Transfer-Encoding: chunked")
            meio = len(c) // 2
            c = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (c[:meio], c[meio:]) if p) + b"0\r\n\r\n"
        else:
            linhas.append(f"Content-Length: {len(c)}")
    return ("\r\n".join(linhas) + "\r\n\r\n").encode() + c

def assinar(id_, h=h32, alg="", **kw):
    return pedido("POST", "/assinar-hash",
                  f'{{"certificado_id":"{id_}","hash_base64":"{h}","algoritmo":"{alg}"}}', **kw)

def carregar(pfx=pfx_a1, s=senha, **kw):
    return pedido("POST", "/certificados/a1", f'{{"pfx_base64":"{pfx}","senha":"{s}"}}', **kw)

PAREADO, SEM_PAREAMENTO, SAIU, AOS_POUCOS = 0x01, 0x00, 0x02, 0x04 | 0x01
casos = {
    "status": (PAREADO, pedido("GET", "/status", tok=None)),
    "status_origem": (PAREADO, pedido("GET", "/status", origem=app, tok=None)),
    "status_origem_estranha": (PAREADO, pedido("GET", "/status", origem=estranha, tok=None)),
    "head_status": (PAREADO, pedido("HEAD", "/status", tok=None)),
    "lista": (PAREADO, pedido("GET", "/certificados", origem=local)),
    "lista_sem_token": (PAREADO, pedido("GET", "/certificados", origem=app, tok=None)),
    "lista_token_errado": (PAREADO, pedido("GET", "/certificados", tok=token.upper())),
    "lista_origem_estranha": (PAREADO, pedido("GET", "/certificados", origem=estranha)),
    "lista_sem_pareamento": (SEM_PAREAMENTO, pedido("GET", "/certificados", tok="x")),
    "carregar": (PAREADO, carregar(origem=app)),
    "carregar_rsa_e_assinar": (PAREADO, carregar(pfx_rsa) + assinar(id_rsa, h64, "sha512")),
    "carregar_sem_token": (PAREADO, carregar(tok=None)),
    "carregar_senha_errada": (PAREADO, carregar(s="errada#senha!")),
    "carregar_base64_ruim": (PAREADO, carregar(pfx="@@@@", s=senha)),
    "carregar_vazio": (PAREADO, pedido("POST", "/certificados/a1", "")),
    "descarregar": (PAREADO, pedido("DELETE", f"/certificados/a1/{id_a1}")),
    "descarregar_sem_token": (PAREADO, pedido("DELETE", f"/certificados/a1/{id_a1}", tok=None)),
    "descarregar_desconhecido": (PAREADO, pedido("DELETE", "/certificados/a1/abc%2Fdef")),
    "assinar_a1": (PAREADO, assinar(id_a1, origem=app)),
    "assinar_a3": (PAREADO, assinar(id_loja)),
    "assinar_sha384": (PAREADO, assinar(id_a1, h48, "SHA384")),
    "assinar_tamanho_errado": (PAREADO, assinar(id_a1, h32, "sha512")),
    "assinar_sem_token": (PAREADO, assinar(id_a1, tok=None)),
    "assinar_origem_estranha": (PAREADO, assinar(id_a1, origem=estranha)),
    "assinar_vazio": (PAREADO, pedido("POST", "/assinar-hash", "{}")),
    # The client is gone when the costly signature waits for a worker: dropped, 503.
    "assinar_cliente_saiu": (PAREADO | SAIU, carregar(pfx_rsa) + assinar(id_rsa)),
    "assinar_chunked": (PAREADO, assinar(id_a1, chunked=True)),
    "assinar_aos_poucos": (AOS_POUCOS, assinar(id_a1, chunked=True)),
    "assinar_100_continue": (PAREADO, assinar(id_a1, extras=["Expect: 100-continue"])),
    "chunk_ruim": (PAREADO, pedido("POST", "/assinar-hash", extras=["Transfer-Encoding: chunked"])
                   + b"zz\r\n{}\r\n0\r\n\r\n"),
    "preflight": (PAREADO, pedido("OPTIONS", "/assinar-hash", origem=app, tok=None,
                                  extras=["Access-Control-Request-Method: POST",
                                          "Access-Control-Request-Headers: content-type,x-pairing-token"])),
    "preflight_estranha": (PAREADO, pedido("OPTIONS", "/assinar-hash", origem=estranha, tok=None)),
    "pagina": (PAREADO, pedido("GET", "/", tok=None)),
    "dados": (PAREADO, pedido("GET", "/config/dados", tok=None)),
    "autostart": (PAREADO, pedido("POST", "/config/autostart", '{"habilitar":true}', tok=None)),
    "autostart_estranha": (PAREADO, pedido("POST", "/config/autostart", '{"habilitar":false}',
                                           origem=estranha, tok=None)),
    "autostart_texto": (PAREADO, pedido("POST", "/config/autostart", '{"habilitar":"sim"}', tok=None)),
    "par_status_lista": (PAREADO, pedido("GET", "/status", tok=None) + pedido("GET", "/certificados")),
    "par_head_405": (PAREADO, pedido("HEAD", "/nao-existe", tok=None) + pedido("GET", "/status", tok=None)),
    "trio_carregar_assinar_descarregar": (
        PAREADO, carregar() + assinar(id_a1) + pedido("DELETE", f"/certificados/a1/{id_a1}")),
    "host_estranho": (PAREADO, pedido("GET", "/certificados", host="evil.example")),
    "host_localhost": (PAREADO, pedido("GET", "/certificados", host="LocalHost:47100")),
    "host_dominio": (PAREADO, pedido("GET", "/status", host="agente.orvalis.test", tok=None)),
    "host_ipv6": (PAREADO, pedido("GET", "/status", host="[::1]:47100", tok=None)),
    "sem_host": (PAREADO, pedido("GET", "/status", host=None, tok=None)),
    "http10": (PAREADO, pedido("GET", "/status", tok=None, versao="1.0",
                               extras=["Connection: keep-alive"]) + pedido("GET", "/status", tok=None)),
    "fechar": (PAREADO, pedido("GET", "/status", tok=None, extras=["Connection: close"])
               + pedido("GET", "/status", tok=None)),
    "alvo_absoluto": (PAREADO, pedido("GET", "http://127.0.0.1:47100/status?x=1", tok=None)),
    "caminho_escapado": (PAREADO, pedido("POST", "/certificados%2Fa1", "{}")),
    "cabecalho_grande": (PAREADO, pedido("GET", "/status", tok=None, extras=["X-Grande: " + "a" * 9000])),
    "corpo_grande_demais": (PAREADO, pedido("POST", "/certificados/a1", tok=token,
                                            extras=["Content-Length: 5000000"]) + b"{"),
    "get_com_corpo": (PAREADO, pedido("GET", "/status", "abc", tok=None) + pedido("GET", "/status", tok=None)),
    "cortado": (PAREADO, assinar(id_a1)[:-10]),
    "lixo": (PAREADO, b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03"),
}
for nome, (opcoes, conteudo) in casos.items():
    with open(os.path.join(sementes, nome), "wb") as f:
        f.write(bytes([opcoes]) + conteudo)

palavras = [
    "GET", "HEAD", "POST", "DELETE", "OPTIONS", "PUT", "HTTP/1.1", "HTTP/1.0", "\r\n", "\r\n\r\n",
    "/status", "/certificados", "/certificados/a1", "/certificados/a1/", "/assinar-hash", "/",
    "/config/dados", "/config/autostart", "*", "http://127.0.0.1:47100/", "%2F", "%00", "?",
    "Host: ", "127.0.0.1", "127.0.0.1:47100", "localhost:47101", "[::1]", "agente.orvalis.test",
    "Origin: ", app, local, "http://127.0.0.1:47101", "http://localhost:47101", "null",
    "X-Pairing-Token: ", token, "Content-Type: application/json", "Content-Length: ",
    "Transfer-Encoding: chunked", "Transfer-Encoding: gzip, chunked", "0\r\n\r\n", ";ext=1",
    "Connection: close", "Connection: keep-alive", "Expect: 100-continue", "Trailer: ",
    "Access-Control-Request-Method: ", "Access-Control-Request-Headers: ",
    '"certificado_id"', '"hash_base64"', '"algoritmo"', '"pfx_base64"', '"senha"', '"habilitar"',
    "sha256", "SHA384", "sha512", "true", "false", "null", id_a1, id_loja, id_rsa, h32, h48, h64,
]
with open(dicionario, "w") as f:
    for p in palavras:
        f.write('"' + "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02X" % ord(c)
                              for c in p) + '"\n')
PY
