#!/usr/bin/env bash
# Links the Windows back ends of the desktop facilities (tray, single-instance
# guard, opening addresses and folders, message box, bringing a window
# forward) into a test program with mingw-w64 and runs it under Wine on a
# virtual display, with a Wine prefix of its own in a temporary folder.
# The menu's picture is left at <saida>/screenshots/bandeja_menu_windows.png, beside the
# Linux menu's bandeja_menu.png.
set -euo pipefail
raiz="$1"
saida="$2"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
wine="${WINE64:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
pasta="$saida/windows-escritorio"
mkdir -p "$pasta" "$saida/screenshots"

# fmt header-only, from the same header shim as the syntax check.
shim="$pasta/include"
mkdir -p "$shim"
ln -sfn /usr/include/fmt "$shim/fmt"
flags=(-std=c++23 -O1 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DFMT_HEADER_ONLY
       -I "$raiz/src" -I "$shim" -static)
"$cxx" "${flags[@]}" -o "$pasta/escritorio_teste.exe" \
  "$raiz/tests/windows/escritorio_teste.cpp" \
  "$raiz"/src/platform/tray/tray_windows.cpp "$raiz"/src/platform/singleinstance/singleinstance_windows.cpp \
  "$raiz"/src/platform/winui/{abertura,janela,dialogo}_windows.cpp "$raiz"/src/platform/base/erro_windows.cpp \
  "$raiz/src/core/erro.cpp" -luser32 -lgdi32 -lshell32
# The fakes stand in for the system's copies in the prefix (below), and are also planted beside
# the test program, the first place a search for a bare name looks: those must never run.
"$cxx" "${flags[@]}" -o "$pasta/rundll32.exe" "$raiz/tests/windows/registra_argumentos.cpp" -lshell32
cp "$pasta/rundll32.exe" "$pasta/explorer.exe"
rm -f "$pasta/plantado.txt"

prefixo="$(mktemp -d)"
trap 'WINEPREFIX="$prefixo" "$(dirname "$wine")/wineserver" -k 2>/dev/null || true; rm -rf "$prefixo"' EXIT
export WINEPREFIX="$prefixo" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cd "$pasta"
# rundll32 is Wine's own program in system32; a native one there runs only when asked for.
xvfb-run -a -s "-screen 0 1024x768x24" sh -c \
  "'$wine' wineboot -i > /dev/null 2>&1 &&
   cp '$pasta/explorer.exe' '$prefixo/drive_c/windows/explorer.exe' &&
   cp '$pasta/rundll32.exe' '$prefixo/drive_c/windows/system32/rundll32.exe' &&
   WINEDLLOVERRIDES='mscoree,mshtml=;rundll32.exe=n' '$wine' ./escritorio_teste.exe 'Z:$pasta'"
if [ -f "$pasta/menu.bmp" ] && command -v convert > /dev/null; then
  convert "$pasta/menu.bmp" "$saida/screenshots/bandeja_menu_windows.png"
fi
