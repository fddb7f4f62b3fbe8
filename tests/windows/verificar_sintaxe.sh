#!/usr/bin/env bash
# Compiles the Windows back ends and the portable modules with the mingw-w64
# cross compiler, syntax only: the Windows code is checked on every run here
# even though it is built only on Windows.
set -euo pipefail
raiz="$1"
saida="$2"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"

# Only the header-only libraries the sources need, without the host's C headers.
shim="$saida/mingw-include"
mkdir -p "$shim"
ln -sfn /usr/include/fmt "$shim/fmt"
ln -sfn /usr/include/nlohmann "$shim/nlohmann"
ln -sfn /usr/include/boost "$shim/boost"
ln -sfn /usr/include/"$(gcc -print-multiarch)"/curl "$shim/curl"
# OpenSSL's headers with the host's generated configuration beside them, for
# the portable sources that use OpenSSL (declarations only: nothing is linked).
rm -rf "$shim/openssl"
mkdir -p "$shim/openssl"
for h in /usr/include/openssl/*.h /usr/include/"$(gcc -print-multiarch)"/openssl/*.h; do
  ln -sfn "$h" "$shim/openssl/"
done

falhas=0
total=0
while IFS= read -r arquivo; do
  total=$((total + 1))
  if ! "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE \
      -DORVALIS_ORIGEM_APLICACAO='"https://a"' -DORVALIS_ORIGEM_SITE='"https://b"' -DORVALIS_ORIGEM_DESENVOLVEDOR='"https://c"' \
      -DORVALIS_URL_MANIFESTO='"https://b/apps/assinador/versao.json"' \
      -I "$raiz/src" -I "$shim" "$arquivo"; then
    echo "FALHOU: $arquivo"
    falhas=$((falhas + 1))
  fi
done < <(cd "$raiz" && {
  find src/platform -name "*_windows.cpp" | sort
  ls src/platform/base/memoria_openssl.cpp src/platform/winui/ico.cpp src/platform/rede/par_local.cpp
  ls src/platform/winui/winui.cpp src/platform/processo/processo.cpp
  ls src/core/*.cpp | grep -v openssl
  ls src/config/*.cpp src/logger/*.cpp src/update/*.cpp src/app/partida.cpp
  ls src/signer/provedor_a3.cpp
  ls src/configwindow/*.cpp src/tray/*.cpp
} | sed "s|^|$raiz/|")

echo "$total arquivos verificados, $falhas com erro"
[ "$falhas" -eq 0 ]
