#!/usr/bin/env python3
"""The embedded-browser facility's Linux back end (GTK + WebKitGTK 4.1): tests/platform/
configwindow/configwindow_demo opens one window on a page served here, under Xvfb with openbox.
Run as CTest does (from the source folder):

  PYTHONPATH=tests xvfb-run -a -s "-screen 0 1280x900x24 -noreset" dbus-run-session -- \\
      python3 tests/desktop/configwindow_test.py <configwindow_demo> <screenshots folder> \\
      [unittest options]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

os.environ.setdefault("NO_AT_BRIDGE", "1")

from comum import desktop as d  # noqa: E402
from comum.site_local import servir  # noqa: E402

DEMO = None
TELAS = None
TITULO = "Janela de teste — navegador"
LINK_FORA = "https://www.orvalis.com.br/ajuda?de=janela"
VERMELHO, AZUL, VERDE, AMARELO = (0xC0, 0x30, 0x30), (0x30, 0x60, 0xC0), (0x30, 0xA0, 0x50), \
    (0xA0, 0xA0, 0x20)

# Three bands, top to bottom: a link to another origin, a same-origin link that asks for a new
# window, and plain text. The page also keeps something in local storage, and tries to leave for
# another origin by itself, which no click asked for.
PAGINA = f"""<!doctype html><html><head><meta charset="utf-8"><title>página</title><style>
html, body {{ margin: 0; height: 100%; }}
a, div {{ display: block; height: 33.3vh; color: white; font: 32px sans-serif; }}
</style></head><body>
<a href="{LINK_FORA}" style="background: #c03030">outro site</a>
<a href="/segunda" target="_blank" style="background: #3060c0">nova janela</a>
<div style="background: #30a050">texto</div>
<script>localStorage.setItem("orvalis", "guardado");
location.href = "https://www.orvalis.com.br/sem-clique";</script>
</body></html>""".encode()
SEGUNDA = b"""<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin: 0; height: 100vh; background: #a0a020"></body></html>"""


class Servidor:
    """The page's own origin: http://127.0.0.1:<port>, recording every path asked for."""

    def __init__(self):
        self.pedidos = []
        self.httpd = servir({"/": PAGINA, "/segunda": SEGUNDA}, self.pedidos,
                            tipo="text/html; charset=utf-8")
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"

    def fechar(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Demo:
    def __init__(self, pasta, ambiente):
        self.saida = []
        self.proc = subprocess.Popen(
            [DEMO, TITULO, SERVIDOR.url, os.path.join(pasta, "dados")], env=ambiente,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        self.leitor = threading.Thread(
            target=lambda: [self.saida.append(l.strip()) for l in self.proc.stdout], daemon=True)
        self.leitor.start()

    def fim(self):
        try:
            return self.proc.wait(timeout=d.GUARDA)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.leitor.join(d.GUARDA)
            self.proc.stdout.close()


SERVIDOR = None


def janelas():
    return [int(i) for i in d.saida_x("xdotool", "search", "--name", f"^{TITULO}$").split()]


def todas_as_janelas():
    return {l.split()[0] for l in d.saida_x("xwininfo", "-root", "-tree").splitlines()
            if l.strip().startswith("0x")}


class Navegador(unittest.TestCase):
    def setUp(self):
        self.pasta = tempfile.mkdtemp(prefix="orvalis-navegador-")
        self.addCleanup(shutil.rmtree, self.pasta, True)
        bin_ = os.path.join(self.pasta, "bin")
        os.makedirs(bin_)
        with open(os.path.join(bin_, "xdg-open"), "w") as f:
            f.write(d.XDG_OPEN)
        os.chmod(os.path.join(bin_, "xdg-open"), 0o755)
        self.registro = os.path.join(self.pasta, "xdg-open.jsonl")
        self.casa = os.path.join(self.pasta, "casa")
        os.makedirs(self.casa)
        self.ambiente = {k: v for k, v in os.environ.items()
                         if not k.startswith("XDG_") or k == "XDG_RUNTIME_DIR"}
        self.ambiente.update(HOME=self.casa, PATH=bin_ + os.pathsep + os.environ["PATH"],
                             XDG_OPEN_REGISTRO=self.registro)
        SERVIDOR.pedidos.clear()

    def xdg_open(self):
        try:
            with open(self.registro) as f:
                return [json.loads(l) for l in f]
        except FileNotFoundError:
            return []

    def mostra(self, janela, cor, destino):
        def ve():
            try:
                return d.contar_cor(d.capturar_janela(janela, destino), cor, 8) > 10000
            except (IndexError, ValueError, subprocess.CalledProcessError):
                return False
        d.esperar(ve, o_que=f"colour {cor} in window {janela:#x}")

    def clicar(self, janela, faixa, botao=1):
        """Clicks the middle of the page's band `faixa` (0 to 2)."""
        _, _, largura, altura = d.geometria(janela)
        subprocess.run(["xdotool", "mousemove", "--window", str(janela), str(largura // 2),
                        str(altura * (2 * faixa + 1) // 6), "click", str(botao)], check=True)

    def test_janela_com_a_pagina_e_os_links(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        d.gerente_de_janelas(self)
        demo = Demo(self.pasta, self.ambiente)
        d.esperar(lambda: demo.saida[:1] == ["janela"], o_que=f"the window; {demo.saida}")
        d.esperar(lambda: len(janelas()) == 1, o_que="the window's title")
        [janela] = janelas()
        self.mostra(janela, VERMELHO, os.path.join(TELAS, "configwindow_demo.png"))
        antes = todas_as_janelas()

        # A link to another origin goes to the default browser; the page stays.
        self.clicar(janela, 0)
        d.esperar(lambda: self.xdg_open() == [[LINK_FORA]], o_que="xdg-open with the link")
        time.sleep(0.5)
        self.mostra(janela, VERMELHO, os.path.join(self.pasta, "x.png"))

        # No browser menu on a right click, no inspector from its shortcut.
        self.clicar(janela, 2, botao=3)
        subprocess.run(["xdotool", "key", "--window", str(janela), "ctrl+shift+i"], check=True)
        time.sleep(1)
        self.assertEqual(todas_as_janelas() - antes, set())

        # A same-origin page asked for in a new window opens here instead.
        self.clicar(janela, 1)
        self.mostra(janela, AMARELO, os.path.join(self.pasta, "x.png"))
        self.assertEqual(janelas(), [janela])
        self.assertEqual([p for p in SERVIDOR.pedidos if p != "/favicon.ico"], ["/", "/segunda"])
        self.assertEqual(self.xdg_open(), [[LINK_FORA]])

        subprocess.run(["wmctrl", "-i", "-c", hex(janela)], check=True)
        self.assertEqual(demo.fim(), 0)
        self.assertEqual(demo.saida, ["janela", "fechada"])
        # The browser's data went to the folder it was given, none to WebKit's own.
        dados = os.path.join(self.pasta, "dados")
        self.assertTrue(os.listdir(dados), "nothing stored in the data folder")
        self.assertEqual(os.stat(dados).st_mode & 0o777, 0o700)
        for proprias in (".local/share/webkitgtk", ".cache/webkitgtk"):
            self.assertFalse(os.path.exists(os.path.join(self.casa, proprias)), proprias)

    def test_sem_tela_nenhuma_janela(self):
        ambiente = dict(self.ambiente)
        ambiente.pop("DISPLAY", None)
        ambiente.pop("WAYLAND_DISPLAY", None)
        demo = Demo(self.pasta, ambiente)
        self.assertEqual(demo.fim(), 0)
        self.assertEqual(demo.saida, ["sem visao"])
        self.assertEqual(SERVIDOR.pedidos, [])


if __name__ == "__main__":
    DEMO, TELAS = sys.argv[1], sys.argv[2]
    os.makedirs(TELAS, exist_ok=True)
    SERVIDOR = Servidor()
    try:
        unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
    finally:
        SERVIDOR.fechar()
