#!/usr/bin/env bash
# Cross-builds the agent's Windows dependencies from Debian's own source packages, with
# mingw-w64 (posix flavour), as static libraries: OpenSSL, libsodium, libcurl over Schannel
# (http and https only) and GoogleTest with GoogleMock. They go to a prefix outside the clone,
# for cmake/mingw-w64.cmake's ORVALIS_WINDOWS_DEPS:
#
#   ${ORVALIS_WINDOWS_DEPS_CACHE:-~/.cache/orvalis-windows-deps}/<key>
#
# where <key> hashes the source packages' versions, the cross toolchain's versions and this
# script and the toolchain file, so a prefix is built once and reused until one of them changes.
# The machine's apt configuration is left alone: the deb-src list, the package lists and the
# downloaded sources live in the cache folder. The lists are refreshed at most once a day.
#
# Usage: scripts/windows-deps.sh [--print-prefix] [--update | --offline]
#   --print-prefix  stdout holds only the prefix (progress goes to stderr); without it the
#                   prefix is stdout's last line
#   --update        refresh the source package lists now
#   --offline       never refresh them (fails if they were never fetched)
set -euo pipefail

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
script="$raiz/scripts/windows-deps.sh"
toolchain="$raiz/cmake/mingw-w64.cmake"
triplet=x86_64-w64-mingw32
pacotes=(openssl libsodium curl googletest)

so_prefixo=0
atualizar=auto
for arg in "$@"; do
  case "$arg" in
    --print-prefix) so_prefixo=1 ;;
    --update) atualizar=sim ;;
    --offline) atualizar=nao ;;
    -h | --help)
      sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$script"
      exit 0
      ;;
    *)
      echo "windows-deps: opção desconhecida: $arg" >&2
      exit 2
      ;;
  esac
done

msg() {
  if [ "$so_prefixo" -eq 1 ]; then
    echo "windows-deps: $*" >&2
  else
    echo "windows-deps: $*"
  fi
}
aviso() { echo "windows-deps: aviso: $*" >&2; }
falhar() {
  echo "windows-deps: erro: $*" >&2
  exit 1
}
duracao() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Host-side flags would leak into the cross builds without being part of the key.
unset CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS PKG_CONFIG_PATH PKG_CONFIG_LIBDIR \
  PKG_CONFIG_SYSROOT_DIR DESTDIR MAKEFLAGS CMAKE_TOOLCHAIN_FILE || true
export LC_ALL=C.UTF-8

# --- tools ------------------------------------------------------------------------------------

declare -A pacote_de=(
  [dpkg-source]=dpkg-dev [autoreconf]=autoconf [automake]=automake [libtoolize]=libtool
  [make]=make [perl]=perl [cmake]=cmake [pkg-config]=pkg-config
  [$triplet-gcc-posix]=gcc-mingw-w64-x86-64-posix [$triplet-g++-posix]=g++-mingw-w64-x86-64-posix
  [$triplet-windres]=binutils-mingw-w64-x86-64
)
faltando=()
for cmd in "${!pacote_de[@]}"; do
  command -v "$cmd" > /dev/null || faltando+=("${pacote_de[$cmd]}")
done
if [ ${#faltando[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || falhar "faltam pacotes: ${faltando[*]} (rode scripts/install-deps.sh)"
  msg "instalando ${faltando[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${faltando[@]}" > /dev/null || falhar "apt-get install ${faltando[*]} falhou"
fi

# --- apt state of our own ---------------------------------------------------------------------

cache="${ORVALIS_WINDOWS_DEPS_CACHE:-$HOME/.cache/orvalis-windows-deps}"
estado="$cache/apt"
fontes="$cache/fontes"
mkdir -p "$estado/lists/partial" "$estado/cache/archives/partial" "$fontes"
cache="$(cd "$cache" && pwd)"
estado="$cache/apt"
fontes="$cache/fontes"

# One run at a time: both share the lists and the downloaded sources.
exec 9> "$cache/.trava"
if ! flock -n 9; then
  msg "esperando outra execução terminar"
  flock 9
fi

apt_opcoes=(
  -o "Dir::Etc::sourcelist=$estado/sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$estado/lists" -o "Dir::Cache=$estado/cache"
)

tem_listas() { compgen -G "$estado/lists/*_Sources*" > /dev/null; }

if [ "$atualizar" = auto ]; then
  if [ ! -f "$estado/atualizado" ] || [ -n "$(find "$estado/atualizado" -mmin +1440)" ] ||
    ! tem_listas; then
    atualizar=sim
  fi
fi

# deb-src lines for the Debian suites this machine installs from (the main component holds all
# four packages), Debian's own mirrors when its configuration names none. Read when the lists
# are refreshed only: asking apt takes most of a cached run's time.
if [ "$atualizar" = sim ] || [ ! -f "$estado/sources.list" ]; then
  chaveiro=/usr/share/keyrings/debian-archive-keyring.gpg
  # shellcheck disable=SC2016 # apt's own $(FIELD) format, not the shell's
  linhas="$(apt-get indextargets --format '$(SITE) $(RELEASE) $(ORIGIN)' 'Created-By: Packages' \
    2> /dev/null | awk '$3 == "Debian" { print $1, $2 }' | sort -u || true)"
  if [ -z "$linhas" ]; then
    linhas="http://deb.debian.org/debian bookworm
http://deb.debian.org/debian bookworm-updates
http://deb.debian.org/debian-security bookworm-security"
  fi
  novas="$(while read -r site suite; do
    echo "deb-src [signed-by=$chaveiro] $site $suite main"
  done <<< "$linhas")"
  if [ ! -f "$estado/sources.list" ] || [ "$(cat "$estado/sources.list")" != "$novas" ]; then
    echo "$novas" > "$estado/sources.list"
    [ "$atualizar" = nao ] || atualizar=sim
  fi
fi
atualizou=0
if [ "$atualizar" = sim ]; then
  msg "atualizando as listas de fontes do Debian"
  # A failed fetch can end with only a warning and status 0.
  if apt-get "${apt_opcoes[@]}" -qq update > "$estado/update.log" 2>&1 &&
    ! grep -qE '^E:|^W:.*(Failed|failed)' "$estado/update.log"; then
    touch "$estado/atualizado"
    atualizou=1
  elif tem_listas; then
    aviso "apt-get update falhou (ver $estado/update.log); seguindo com as listas anteriores"
  else
    cat "$estado/update.log" >&2
    falhar "apt-get update falhou e não há listas de fontes anteriores"
  fi
fi
tem_listas || falhar "não há listas de fontes (rode sem --offline)"

# --- source versions --------------------------------------------------------------------------

# Candidate versions of a source package, newest first.
versoes_de() {
  local -a vs=()
  mapfile -t vs < <(apt-cache "${apt_opcoes[@]}" showsrc --only-source "$1" 2> /dev/null |
    sed -n 's/^Version: //p' | sort -u)
  local i j t
  for ((i = 1; i < ${#vs[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${vs[j - 1]}" lt "${vs[j]}" || break
      t="${vs[j]}"
      vs[j]="${vs[j - 1]}"
      vs[j - 1]="$t"
    done
  done
  printf '%s\n' "${vs[@]}"
}

dsc_de() { echo "$fontes/${1}_${2#*:}.dsc"; }

# Fetches one version's .dsc and tarballs into the sources folder; files already there with the
# right hashes are not fetched again.
baixar() {
  local opcoes=("${apt_opcoes[@]}")
  # As root apt drops to _apt for downloads, which cannot write to our folder.
  [ "$(id -u)" -ne 0 ] || opcoes+=(-o APT::Sandbox::User=root)
  local log="$fontes/baixar-${1}_$2.log"
  if (cd "$fontes" && apt-get "${opcoes[@]}" -qq source --download-only "$1=$2") > "$log" 2>&1 &&
    [ -f "$(dsc_de "$1" "$2")" ]; then
    rm -f "$log"
  else
    return 1
  fi
}

declare -A versao=()
if [ "$atualizou" -eq 0 ] && [ -f "$estado/versoes" ]; then
  while read -r p v; do versao[$p]="$v"; done < "$estado/versoes"
fi
for p in "${pacotes[@]}"; do
  if [ -n "${versao[$p]:-}" ] && { [ -f "$(dsc_de "$p" "${versao[$p]}")" ] ||
    baixar "$p" "${versao[$p]}"; }; then
    continue
  fi
  versao[$p]=""
  mapfile -t candidatas < <(versoes_de "$p")
  [ ${#candidatas[@]} -gt 0 ] || falhar "nenhuma versão do código-fonte de $p nas listas"
  for v in "${candidatas[@]}"; do
    if baixar "$p" "$v"; then
      versao[$p]="$v"
      break
    fi
    aviso "não foi possível baixar $p $v (ver $fontes/baixar-${p}_$v.log); tentando a anterior"
  done
  [ -n "${versao[$p]}" ] ||
    falhar "nenhuma versão de $p pôde ser baixada (ver $fontes/baixar-${p}_*.log)"
done
for p in "${pacotes[@]}"; do echo "$p ${versao[$p]}"; done > "$estado/versoes"

# Only the chosen versions' files stay: each security update would otherwise leave its tarballs.
declare -A manter=()
for p in "${pacotes[@]}"; do
  dsc="$(dsc_de "$p" "${versao[$p]}")"
  manter[$(basename "$dsc")]=1
  while read -r f; do
    manter[$f]=1
  done < <(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* //p' "$dsc")
done
for f in "$fontes"/*; do
  n="$(basename "$f")"
  [ -n "${manter[$n]:-}" ] || [[ "$n" == baixar-* ]] || rm -f "$f"
done

# --- key and prefix ---------------------------------------------------------------------------

versao_deb() { dpkg-query -W -f='${Version}' "$1" 2> /dev/null || echo "?"; }
entradas="$(
  for p in "${pacotes[@]}"; do echo "$p ${versao[$p]}"; done
  for d in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    binutils-mingw-w64-x86-64; do
    echo "$d $(versao_deb "$d")"
  done
  "$triplet-gcc-posix" -v 2>&1 | tail -n 1
  sha256sum "$script" "$toolchain" | sed "s|$raiz/||"
)"
chave="$(echo "$entradas" | sha256sum | cut -c1-16)"
prefixo="$cache/$chave"

if [ -d "$prefixo" ]; then
  msg "em cache: $prefixo"
  echo "$prefixo"
  exit 0
fi

# --- build ------------------------------------------------------------------------------------

# Installs go through DESTDIR into <key>.tmp, so the .pc files and CMake packages name the final
# prefix; the whole tree moves to <key> only when every package built.
provisorio="$prefixo.tmp"
rm -rf "$provisorio" "$cache"/falha-*.log
obra="$(mktemp -d "${TMPDIR:-/tmp}/orvalis-windows-deps.XXXXXX")"
limpar() {
  local status=$?
  rm -rf "$obra" "$provisorio"
  [ "$status" -eq 0 ] || echo "windows-deps: interrompido; nada foi posto em $cache" >&2
}
trap limpar EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
destdir="$provisorio"
jobs="$(nproc)"

msg "construindo em $prefixo"
for p in "${pacotes[@]}"; do msg "  $p ${versao[$p]}"; done

# Runs one step with its output in the package's log; on failure shows the log's end and keeps
# a copy beside the cache.
passo() {
  local pacote="$1" descricao="$2"
  shift 2
  local log="$obra/$pacote.log"
  echo "+ $*" >> "$log"
  if ! "$@" >> "$log" 2>&1; then
    tail -n 40 "$log" >&2
    cp "$log" "$cache/falha-$pacote.log"
    falhar "$pacote: $descricao falhou (log completo: $cache/falha-$pacote.log)"
  fi
}

extrair() {
  local p="$1"
  passo "$p" "dpkg-source -x" dpkg-source --no-copy -x "$(dsc_de "$p" "${versao[$p]}")" "$obra/$p"
}

declare -A tempo=()

construir_openssl() {
  extrair openssl
  cd "$obra/openssl"
  # no-module puts the legacy provider (RC2, 3DES: older PFX files) inside libcrypto: a static
  # executable has no ossl-modules folder beside it. The compiled-in folders would otherwise be
  # the build machine's prefix, which on a Windows drive any user may create; they take the
  # places OpenSSL's own Windows builds use, and no openssl.cnf is read unless asked for.
  local win="C:/Program Files"
  local pastas=("OPENSSLDIR=$win/Common Files/SSL" "ENGINESDIR=$win/OpenSSL/lib/engines-3"
    "MODULESDIR=$win/OpenSSL/lib/ossl-modules")
  passo openssl Configure ./Configure mingw64 --cross-compile-prefix="$triplet-" CC=gcc-posix \
    no-shared no-module no-autoload-config no-tests --prefix="$prefixo" --libdir=lib
  passo openssl make make -j"$jobs" build_libs "${pastas[@]}"
  passo openssl "make install_dev" make install_dev "${pastas[@]}" DESTDIR="$destdir"
}

construir_libsodium() {
  extrair libsodium
  cd "$obra/libsodium"
  # The Debian package regenerates the build system too (dh --with autoreconf); upstream's
  # autogen.sh would download config.guess.
  passo libsodium autoreconf autoreconf -fi
  passo libsodium configure ./configure --host="$triplet" CC="$triplet-gcc-posix" \
    --prefix="$prefixo" --disable-shared --enable-static --disable-dependency-tracking
  passo libsodium make make -j"$jobs"
  passo libsodium "make install" make install DESTDIR="$destdir"
}

construir_curl() {
  extrair curl
  cd "$obra/curl"
  # The last two patches of Debian's series turn the tree into the GnuTLS and NSS flavours;
  # debian/rules pops them for the OpenSSL one, and so does this build.
  local p
  for p in 99_nss.patch 90_gnutls.patch; do
    if grep -qx "$p" debian/patches/series; then
      passo curl "patch -R $p" patch -R -p1 -i "debian/patches/$p"
    fi
  done
  passo curl autoreconf autoreconf -fi
  # Win32 threads for the resolver, as the native Windows builds do.
  passo curl configure ./configure --host="$triplet" CC="$triplet-gcc-posix" \
    --prefix="$prefixo" --disable-shared --enable-static --disable-dependency-tracking \
    --with-schannel --without-openssl --without-gnutls --without-libpsl --without-zlib \
    --without-brotli --without-zstd --without-nghttp2 --without-libidn2 --without-librtmp \
    --without-libssh2 --without-ca-bundle --without-ca-path \
    --disable-ldap --disable-ldaps --disable-manual --disable-ftp --disable-file --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
    --disable-gopher --disable-mqtt --disable-rtsp --disable-smb --disable-ntlm-wb \
    --disable-unix-sockets --disable-pthreads --enable-threaded-resolver
  grep -q 'SSL:.*Schannel' "$obra/curl.log" || falhar "curl: configure não escolheu o Schannel"
  # The library, its headers, libcurl.pc and curl-config; not the curl program.
  passo curl make make -j"$jobs" -C lib
  passo curl "make install" make -C lib install DESTDIR="$destdir"
  passo curl "make install" make -C include install DESTDIR="$destdir"
  passo curl "make install" make install-pkgconfigDATA install-binSCRIPTS DESTDIR="$destdir"
}

construir_googletest() {
  extrair googletest
  passo googletest cmake cmake -S "$obra/googletest" -B "$obra/googletest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefixo" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON
  passo googletest build cmake --build "$obra/googletest-build" -j"$jobs"
  DESTDIR="$destdir" passo googletest install cmake --install "$obra/googletest-build"
}

inicio_total=$SECONDS
for p in "${pacotes[@]}"; do
  inicio=$SECONDS
  ("construir_$p")
  tempo[$p]=$((SECONDS - inicio))
  msg "$p: $(duracao "${tempo[$p]}")"
done

instalado="$destdir$prefixo"
for a in libcrypto.a libssl.a libsodium.a libcurl.a libgtest.a libgmock.a; do
  [ -f "$instalado/lib/$a" ] || falhar "a instalação em $destdir ficou sem lib/$a"
done
# libtool archives only repeat what the .pc files say, with paths.
find "$instalado" -name '*.la' -delete
{
  echo "# Dependências do agente para Windows, geradas por scripts/windows-deps.sh"
  echo "$entradas"
  for p in "${pacotes[@]}"; do echo "tempo $p $(duracao "${tempo[$p]}")"; done
} > "$instalado/orvalis-windows-deps.txt"

mv "$instalado" "$prefixo"
rm -rf "$provisorio"
msg "pronto em $(duracao $((SECONDS - inicio_total))): $prefixo ($(du -sh "$prefixo" | cut -f1))"
echo "$prefixo"
