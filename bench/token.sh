#!/usr/bin/env bash
# A3 signing rate on a SoftHSM2 token: POST /assinar-hash over HTTPS keep-alive (wrk) beside
# pkcs11-tool signing with the same key, one process per signature (module load and login
# included, as a command-line user pays them) — for RSA-2048 and P-256.
#   bench/token.sh <build folder with orvalis-assinador>
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
agente="$build/orvalis-assinador"
duracao="${BENCH_DURACAO:-10}"
vezes="${BENCH_VEZES:-100}"
pin=7391
tmp="$(mktemp -d)"
pid=
limpar() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap limpar EXIT

porta_livre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
aceita() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

PIN_TOKEN=$pin bash "$raiz/tests/platform/certstore/token_teste.sh" "$tmp/token" > /dev/null
export SOFTHSM2_CONF="$tmp/token/softhsm2.conf"

# A pinentry that answers the PIN at once; the prompt wants a display name, never draws on it.
mkdir -p "$tmp/bin"
cat > "$tmp/bin/pinentry" <<FIM
#!/bin/sh
echo "OK Pleased to meet you"
while read -r comando resto; do
  case "\$comando" in
    GETPIN) printf 'D %s\nOK\n' "$pin" ;;
    BYE) echo OK; exit 0 ;;
    *) echo OK ;;
  esac
done
FIM
chmod +x "$tmp/bin/pinentry"

P="$(porta_livre)"; PUI="$(porta_livre)"
export AppData="$tmp/appdata" XDG_RUNTIME_DIR="$tmp/run"
# Its own home too: the start-at-login entry it writes must not land in the user's.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$XDG_CONFIG_HOME"
mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$AppData/OrvalisAssinador"
printf '{"porta":"%s","porta_ui":"%s","exigir_pareamento":true,"iniciar_com_windows":false}' "$P" "$PUI" \
  > "$AppData/OrvalisAssinador/config.json"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
PATH="$tmp/bin:$PATH" DISPLAY="${DISPLAY:-:999}" "$agente" 2> /dev/null &
pid=$!
until aceita "$P" && aceita "$PUI"; do sleep 0.01; done
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token_pareamento"])' \
  "$AppData/OrvalisAssinador/config.json")
base="https://127.0.0.1:$P"
id_de() { sha256sum "$tmp/token/$1.der" | cut -d' ' -f1; }
digest=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=

api_rate() {  # $1 certificate name → signatures per second through the API
  local id; id=$(id_de "$1")
  local corpo="{\"certificado_id\":\"$id\",\"hash_base64\":\"$digest\",\"algoritmo\":\"sha256\"}"
  # The first one logs the token in.
  curl -skf -H "X-Pairing-Token: $token" -H 'Content-Type: application/json' \
    --data "$corpo" "$base/assinar-hash" > /dev/null
  cat > "$tmp/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Pairing-Token"] = "$token"
wrk.body = '$corpo'
LUA
  wrk -t2 -c"${CONEXOES:-4}" -d"${duracao}s" -s "$tmp/$1.lua" "$base/assinar-hash" 2>&1 |
    awk '/Requests\/sec/ {printf "%.0f\n", $2}'
}

ferramenta_rate() {  # $1 id, $2 mechanism → pkcs11-tool signatures per second
  head -c 32 /dev/urandom > "$tmp/digest"
  local t0 t1
  t0=$(date +%s%N)
  for _ in $(seq "$vezes"); do
    pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label "ORVALIS A3" --login \
      --pin "$pin" --sign --id "$1" -m "$2" -i "$tmp/digest" -o "$tmp/sig" > /dev/null 2>&1
  done
  t1=$(date +%s%N)
  python3 -c "import sys; print(f'{int(sys.argv[1]) * 1e9 / int(sys.argv[2]):.0f}')" "$vezes" \
    $((t1 - t0))
}

rsa_api=$(api_rate rsa)
ec_api=$(api_rate ec)
rsa_ferr=$(ferramenta_rate 01 RSA-PKCS)
ec_ferr=$(ferramenta_rate 02 ECDSA)
razao() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else '-')" "$1" "$2"; }
echo "== A3 no SoftHSM2 (assinaturas/s; API: wrk ${duracao}s, ${CONEXOES:-4} conexões; pkcs11-tool: $vezes processos)"
printf '%-12s %10s %14s %8s\n' "chave" "API" "pkcs11-tool" "razão"
printf '%-12s %10s %14s %8s\n' "RSA-2048" "$rsa_api" "$rsa_ferr" "$(razao "$rsa_api" "$rsa_ferr")"
printf '%-12s %10s %14s %8s\n' "P-256" "$ec_api" "$ec_ferr" "$(razao "$ec_api" "$ec_ferr")"
