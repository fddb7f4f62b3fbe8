"""What the desktop suites share about X windows: waiting, the X tools' answers, a window
manager for a test case, a window's place, the active window, screenshots and colour counts,
and a fake xdg-open that records how it was started. Needs python3-gi (through hospedeiro_sni)
and, for most of it, a display.
"""

import os
import subprocess
import tempfile
import time

from comum import hospedeiro_sni as h
from comum.agente import GUARDA


XDG_OPEN = """#!/bin/sh
# Records how it was started, one JSON line per call, and opens nothing.
python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" >> "$XDG_OPEN_REGISTRO"
"""


def esperar(condicao, guarda=GUARDA, o_que=""):
    fim = time.monotonic() + guarda
    while not condicao():
        if time.monotonic() > fim:
            raise AssertionError(f"timed out waiting for {o_que or condicao}")
        time.sleep(0.05)


def saida_x(*argumentos):
    """An X tool's standard output; empty when it fails (a window gone meanwhile)."""
    return subprocess.run(argumentos, capture_output=True, text=True, timeout=GUARDA).stdout


def gerente_de_janelas(caso):
    """Openbox for the rest of test case `caso`: title bars, minimising, the active window.

    Its first start on a fresh machine may build font caches, hence the longer allowance. One
    that could not open the display (the server resetting as another client left) is started
    again; a failure says what openbox and the display answered."""
    saida = tempfile.TemporaryFile()
    caso.addCleanup(saida.close)
    pronto = lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in saida_x("xprop", "-root")  # noqa: E731
    for _ in range(3):
        gerente = subprocess.Popen(["openbox", "--sm-disable"], stdout=saida,
                                   stderr=subprocess.STDOUT)
        caso.addCleanup(lambda g=gerente: (g.terminate(), g.wait()))
        try:
            esperar(lambda: pronto() or gerente.poll() is not None, guarda=3 * GUARDA)
        except AssertionError:
            break
        if gerente.poll() is None:
            return
    saida.seek(0)
    raiz = subprocess.run(["xprop", "-root"], capture_output=True, text=True)
    raise AssertionError(
        f"no window manager on {os.environ.get('DISPLAY')}: openbox "
        f"{'running' if gerente.poll() is None else f'ended with {gerente.returncode}'}, "
        f"said {saida.read()[-2000:]!r}; xprop -root ended with {raiz.returncode}, "
        f"said {raiz.stderr[-500:]!r}")


def geometria(janela):
    """(x, y, width, height) of a window's client area on the screen."""
    info = saida_x("xwininfo", "-id", str(janela))
    campo = lambda nome: int(info.split(nome + ":")[1].split()[0])  # noqa: E731
    return (campo("Absolute upper-left X"), campo("Absolute upper-left Y"), campo("Width"),
            campo("Height"))


def janela_ativa():
    saida = saida_x("xprop", "-root", "_NET_ACTIVE_WINDOW")
    return int(saida.split("#")[1].split(",")[0], 16) if "#" in saida else 0


def capturar_janela(janela, destino):
    """The whole screen saved to `destino` (title bar included), and the window's client area
    as a pixbuf."""
    subprocess.run(["import", "-window", "root", destino], check=True, timeout=GUARDA)
    with open(destino, "rb") as f:
        tela = h.png_para_pixbuf(f.read())
    x, y, w, a = geometria(janela)
    return tela.new_subpixbuf(x, y, w, a)


def contar_cor(pixbuf, cor, tolerancia=24):
    dados, n, passo = pixbuf.get_pixels(), pixbuf.get_n_channels(), pixbuf.get_rowstride()
    total = 0
    for y in range(pixbuf.get_height()):
        linha = y * passo
        for x in range(0, pixbuf.get_width() * n, n):
            i = linha + x
            if all(abs(dados[i + k] - cor[k]) <= tolerancia for k in range(3)):
                total += 1
    return total
