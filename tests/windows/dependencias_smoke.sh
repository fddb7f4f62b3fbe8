#!/usr/bin/env bash
# Builds tests/windows/dependencias_smoke.cpp with cmake/mingw-w64.cmake against the prefix of
# scripts/windows-deps.sh (built first if needed, or ORVALIS_WINDOWS_DEPS) and runs it under
# Wine, headless, with a Wine prefix of its own in a temporary folder. A local HTTPS server with
# a certificate from a CA made here lets libcurl's Schannel complete a request and refuse one
# verified against another CA.
#
# Usage: dependencias_smoke.sh <source root> <output folder> [GoogleTest options]
set -euo pipefail
raiz="$(cd "$1" && pwd)"
saida="$2"
wine="${WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
pasta="$saida/windows-dependencias"
mkdir -p "$pasta"
pasta="$(cd "$pasta" && pwd)"

prefixo="${ORVALIS_WINDOWS_DEPS:-$("$raiz/scripts/windows-deps.sh" --print-prefix)}"
cmake -S "$raiz/tests/windows/dependencias" -B "$pasta/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$raiz/cmake/mingw-w64.cmake" -DORVALIS_WINDOWS_DEPS="$prefixo" \
  > "$pasta/cmake.log" || { cat "$pasta/cmake.log"; exit 1; }
cmake --build "$pasta/build" -j2
exe="$pasta/build/dependencias_smoke.exe"
echo "DLLs importadas por $(basename "$exe"):" \
  "$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | sort -f | tr '\n' ' ')"

tmp="$(mktemp -d)"
servidor=""
limpar() {
  [ -z "$servidor" ] || kill "$servidor" 2> /dev/null || true
  WINEPREFIX="$tmp/wine" "$(dirname "$wine")/wineserver" -k 2> /dev/null || true
  rm -rf "$tmp"
}
trap limpar EXIT

# Two CAs; the server's certificate comes from the first.
for ca in ca outra; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$tmp/$ca.key" -out "$tmp/$ca.pem" -subj "/CN=Orvalis teste $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2> /dev/null
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/servidor.key" \
  -out "$tmp/servidor.csr" -subj "/CN=localhost" 2> /dev/null
printf '%s\n' 'subjectAltName=DNS:localhost,IP:127.0.0.1' 'extendedKeyUsage=serverAuth' \
  'keyUsage=critical,digitalSignature' > "$tmp/ext"
openssl x509 -req -in "$tmp/servidor.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -days 2 -extfile "$tmp/ext" -out "$tmp/servidor.pem" 2> /dev/null

# A response with Content-Length: Wine's Schannel leaves a close-delimited body hanging.
cat > "$tmp/servidor.py" << 'EOF'
import http.server, ssl, sys
class Ok(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "3")
        self.end_headers()
        self.wfile.write(b"ok\n")
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), Ok)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 "$tmp/servidor.py" "$tmp/servidor.pem" "$tmp/servidor.key" > "$tmp/porta" &
servidor=$!
for _ in $(seq 50); do [ -s "$tmp/porta" ] && break; sleep 0.1; done
[ -s "$tmp/porta" ] || { echo "o servidor HTTPS de teste não iniciou" >&2; exit 1; }

# Wine sees / as drive Z:.
janelas() { echo "Z:${1//\//\\}"; }
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$tmp/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ORVALIS_SMOKE_URL="https://localhost:$(cat "$tmp/porta")/"
ORVALIS_SMOKE_CA="$(janelas "$tmp/ca.pem")"
ORVALIS_SMOKE_OUTRA_CA="$(janelas "$tmp/outra.pem")"
export ORVALIS_SMOKE_URL ORVALIS_SMOKE_CA ORVALIS_SMOKE_OUTRA_CA
"$wine" wineboot -i > /dev/null 2>&1 || true
"$wine" "$exe" "${@:3}"
