#!/usr/bin/env bash
# Tries the README's two commands as a new user would: in a fresh Debian 12 root (nothing but apt,
# git and certificates, made once with mmdebstrap and kept in ~/.cache/orvalis-fresh/), on a fresh
# clone of this repository's HEAD. Prints the packages each command installed, the time from
# scripts/run.sh to the agent's first answer, what it showed in the terminal, the test command's
# time and CTest's summary line. Run as root (it uses chroot); not part of CI.
#
#   scripts/fresh-check.sh [--cores LIST] [--keep] [--refresh-root] [--with-cache]
#
#   --cores LIST     CPUs for the test command (taskset; default 0,1: a two-core CI machine)
#   --keep           leave the root in place afterwards (its path is printed)
#   --refresh-root   make the cached Debian root again (it is otherwise reused)
#   --with-cache     lend the root this machine's ~/.cache/orvalis-windows-deps, so that the
#                    Windows libraries are not cross-built again (a CI machine keeps ~/.cache)
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Every mount below lives in a mount namespace of this run's own, private: none reaches the
# machine's /dev or /sys, and all go when the run ends. Before the options are read: they go along.
if [ -z "${ORVALIS_FRESH_NS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null; then
  exec unshare --mount --propagation private env ORVALIS_FRESH_NS=1 "$0" "$@"
fi

nucleos=0,1
manter=false
refazer=false
com_cache=false
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) nucleos="$2"; shift 2 ;;
    --keep) manter=true; shift ;;
    --refresh-root) refazer=true; shift ;;
    --with-cache) com_cache=true; shift ;;
    *) echo "uso: $0 [--cores LISTA] [--keep] [--refresh-root] [--with-cache]" >&2; exit 2 ;;
  esac
done

falhar() { echo "fresh-check: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || falhar "rode como root (chroot e montagens)"
[ -n "${ORVALIS_FRESH_NS:-}" ] || falhar "falta unshare (util-linux)"
for programa in mmdebstrap chroot taskset script curl; do
  command -v "$programa" > /dev/null ||
    falhar "falta $programa (apt-get install mmdebstrap util-linux curl)"
done

cache="${XDG_CACHE_HOME:-$HOME/.cache}/orvalis-fresh"
imagem="$cache/bookworm-apt.tar"
mkdir -p "$cache"
if $refazer || [ ! -s "$imagem" ]; then
  echo "== raiz Debian 12 nova (mmdebstrap, variante apt) em $imagem"
  # The three suites a Debian 12 installation lists, and nothing installed but apt, git and the
  # certificates.
  mmdebstrap --variant=apt --format=tar --include=git,ca-certificates bookworm "$imagem.partial" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" > "$cache/mmdebstrap.log" 2>&1 ||
    falhar "mmdebstrap falhou (ver $cache/mmdebstrap.log)"
  mv "$imagem.partial" "$imagem"
fi

alvo="$(mktemp -d /var/tmp/orvalis-fresh.XXXXXX)"
montagens=()
limpar() {
  local i
  # Whatever the run left going inside (the agent, Xvfb, wine) goes before the mounts.
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2> /dev/null)" = "$alvo" ]; then kill -9 "${p#/proc/}" 2> /dev/null || true; fi
  done
  for ((i = ${#montagens[@]} - 1; i >= 0; i--)); do umount -l "${montagens[i]}" 2> /dev/null || true; done
  if $manter; then echo "raiz mantida em $alvo"; else rm -rf --one-file-system "$alvo"; fi
}
trap limpar EXIT
montar() { mount "$@"; montagens+=("${@: -1}"); }

tar -C "$alvo" -xf "$imagem"
cp /etc/resolv.conf "$alvo/etc/resolv.conf"
montar -t proc proc "$alvo/proc"
montar --rbind /sys "$alvo/sys"
montar --rbind /dev "$alvo/dev"
mkdir -p "$alvo/origem"
montar --bind -o ro "$raiz" "$alvo/origem"
if $com_cache && [ -d "$HOME/.cache/orvalis-windows-deps" ]; then
  mkdir -p "$alvo/root/.cache/orvalis-windows-deps"
  montar --bind "$HOME/.cache/orvalis-windows-deps" "$alvo/root/.cache/orvalis-windows-deps"
fi

# Inside, a PID namespace of its own with its own /proc: the root's programs see only each other, as
# on a machine of their own (Wine's TCP table, for one, walks every process's descriptors).
isolado=(unshare --pid --fork --kill-child --mount-proc="$alvo/proc")
dentro() {
  "${isolado[@]}" chroot "$alvo" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=xterm LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
pacotes() { dentro dpkg-query -W -f '${db:Status-Abbrev} ${Installed-Size}\n' | awk '$1 == "ii" { n++; kb += $2 } END { printf "%d %d\n", n, kb / 1024 }'; }

# Authorities this machine's network needs (a proxy that re-signs HTTPS, say) are its own, not
# something a package brings: lent to the root so that npm reaches its registry as it does here.
if compgen -G "/usr/local/share/ca-certificates/*.crt" > /dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$alvo/usr/local/share/ca-certificates/"
  dentro update-ca-certificates > /dev/null 2>&1 || falhar "update-ca-certificates falhou na raiz"
fi

commit="$(git -C "$raiz" rev-parse HEAD)"
dentro git config --global --add safe.directory /origem/.git
dentro git config --global --add safe.directory /origem
dentro git clone -q /origem /root/orvalis
dentro git -C /root/orvalis checkout -q "$commit"
git -C "$raiz" diff --quiet HEAD || echo "aviso: a cópia de trabalho tem mudanças não registradas; o clone é de $commit"

read -r n0 mb0 < <(pacotes)
echo "== raiz nova: $n0 pacotes ($mb0 MB)"

# The run command, in a terminal of its own, until the agent answers on both ports.
porta=47100
porta_ui=47101
if curl -s -o /dev/null "http://127.0.0.1:$porta_ui/" || curl -sk -o /dev/null "https://127.0.0.1:$porta/"; then
  falhar "as portas $porta/$porta_ui já estão em uso nesta máquina"
fi
tela="$alvo/root/run-terminal.txt"
inicio=$(date +%s.%N)
script -qfec "${isolado[*]} chroot '$alvo' /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=xterm LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c 'cd /root/orvalis && scripts/run.sh'" \
  "$tela" > /dev/null 2>&1 < /dev/null &
executor=$!
respondeu=false
while kill -0 "$executor" 2> /dev/null; do
  if curl -sk --max-time 2 -o /dev/null "https://127.0.0.1:$porta/status" &&
     curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$porta_ui/"; then
    respondeu=true
    break
  fi
  sleep 0.5
done
fim=$(date +%s.%N)
sleep 1  # the announcement follows the second listener by a moment
status="$(curl -sk --max-time 2 "https://127.0.0.1:$porta/status" || true)"
for p in /proc/[0-9]*; do
  if [ "$(readlink "$p/root" 2> /dev/null)" = "$alvo" ] &&
     [ "$(cat "$p/comm" 2> /dev/null)" = "orvalis-assinad" ]; then
    kill -TERM "${p#/proc/}" 2> /dev/null || true
  fi
done
wait "$executor" 2> /dev/null || true
$respondeu || { cat "$tela" >&2; falhar "scripts/run.sh terminou sem que o agente respondesse"; }
read -r n1 mb1 < <(pacotes)
t_resposta=$(awk "BEGIN { printf \"%.0f\", $fim - $inicio }")

# The test command, on the given CPUs.
inicio=$(date +%s)
set +e
dentro taskset -c "$nucleos" bash -c 'cd /root/orvalis && scripts/test.sh' > "$cache/test.log" 2>&1
codigo=$?
set -e
t_testes=$(($(date +%s) - inicio))
read -r n2 mb2 < <(pacotes)
resumo="$(grep -E '[0-9]+% tests passed' "$cache/test.log" | tail -1 || true)"

echo
echo "== scripts/run.sh: $((n1 - n0)) pacotes instalados ($((mb1 - mb0)) MB); primeira resposta em ${t_resposta} s"
echo "   GET /status: $status"
echo "   no terminal:"
tr -d '\r' < "$tela" | grep -v '^$' | tail -6 | sed 's/^/   | /'
echo "== scripts/test.sh (taskset -c $nucleos): mais $((n2 - n1)) pacotes ($((mb2 - mb1)) MB); $((t_testes / 60)) min $((t_testes % 60)) s; saída $codigo"
echo "   $resumo"
grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess)' "$cache/test.log" | sed 's/^/   /' || true
echo "   registro completo: $cache/test.log"
exit "$codigo"
