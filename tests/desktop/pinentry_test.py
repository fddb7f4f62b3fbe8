#!/usr/bin/env python3
"""The PIN prompt's Linux back end with a real pinentry (pinentry-gtk-2, first on PATH as
"pinentry"): tests/platform/certstore/pinentry_demo asks for one PIN and prints its length and
SHA-256, under Xvfb with openbox, and the test answers the window from the keyboard as a person
would. Run as CTest does (from the source folder):

  PYTHONPATH=tests xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- \\
      python3 tests/desktop/pinentry_test.py <pinentry_demo> <screenshots folder> \\
      [unittest options]
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import types
import unittest

os.environ.setdefault("NO_AT_BRIDGE", "1")

from comum import desktop as d  # noqa: E402

DEMO = None
TELAS = None
GTK2 = "/usr/bin/pinentry-gtk-2"
TITULO = "Assinador Orvalis"
DESCRICAO = 'Token "Token de teste" — certificado de JOÃO DA CONCEIÇÃO:12345678901'
ERRO = "PIN incorreto — restam 2 tentativas"
# GTK 2's default dialog background.
FUNDO = (0xDC, 0xDA, 0xD5)
# ASCII only: xdotool types other characters by remapping a key for the moment, which the
# prompt may read before the remapping and then miss the character.
PIN = "Abc-12345"


def obtido(pin):
    """What the demo prints for `pin`."""
    return f"pin {len(pin.encode())} {hashlib.sha256(pin.encode()).hexdigest()}"


def janelas():
    return [int(i) for i in
            d.saida_x("xdotool", "search", "--onlyvisible", "--name", f"^{TITULO}$").split()]


def filhos(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def encerrar(demo):
    """A demo still running, and the prompt it started, which would otherwise keep its window
    and the keyboard for the cases after."""
    if demo.poll() is None:
        for p in filhos(demo.pid):
            os.kill(p, signal.SIGKILL)
        demo.kill()
        demo.wait()


class Pinentry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("DISPLAY"):
            raise unittest.SkipTest("no display")
        if not os.access(GTK2, os.X_OK):
            raise unittest.SkipTest("pinentry-gtk2 not installed (scripts/install-deps.sh)")
        # One window manager for every case: the display resets when its last client leaves,
        # and a prompt starting meanwhile could not open it.
        d.gerente_de_janelas(types.SimpleNamespace(addCleanup=cls.addClassCleanup))

    def setUp(self):
        self.pasta = tempfile.mkdtemp(prefix="orvalis-pinentry-")
        self.addCleanup(shutil.rmtree, self.pasta, True)
        bin_ = os.path.join(self.pasta, "bin")
        os.makedirs(bin_)
        os.symlink(GTK2, os.path.join(bin_, "pinentry"))
        self.ambiente = dict(os.environ, PATH=bin_ + os.pathsep + os.environ["PATH"])

    def pedir(self, *erro, tela=None):
        """Starts the demo and waits for its prompt to be drawn and to hold the keyboard;
        `tela` names the screenshot then taken. Returns the demo."""
        demo = subprocess.Popen([DEMO, DESCRICAO, *erro], env=self.ambiente,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.addCleanup(encerrar, demo)
        self.addCleanup(demo.stdout.close)
        d.esperar(lambda: len(janelas()) == 1, o_que="the pinentry window")
        [janela] = janelas()
        d.esperar(lambda: d.janela_ativa() == janela, o_que="the prompt to take the focus")
        destino = os.path.join(TELAS, tela) if tela else os.path.join(self.pasta, "tela.png")

        def desenhada():
            try:
                return d.contar_cor(d.capturar_janela(janela, destino), FUNDO, 4) > 5000
            except (IndexError, ValueError, subprocess.CalledProcessError):
                return False
        d.esperar(desenhada, o_que="the prompt drawn")
        self.pinentry = filhos(demo.pid)
        return demo

    def resultado(self, demo):
        """What the demo printed; the prompt's window and process are gone by then."""
        saida = demo.communicate(timeout=d.GUARDA)[0].strip()
        self.assertEqual(demo.returncode, 0)
        d.esperar(lambda: not janelas(), o_que="the window gone")
        self.assertEqual(len(self.pinentry), 1)
        self.assertFalse(os.path.exists(f"/proc/{self.pinentry[0]}"), "pinentry left behind")
        return saida

    def digitar(self, texto):
        if texto:
            subprocess.run(["xdotool", "type", "--delay", "40", texto], check=True,
                           timeout=d.GUARDA)
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=d.GUARDA)

    def test_pin_digitado(self):
        demo = self.pedir(tela="pinentry.png")
        self.digitar(PIN)
        self.assertEqual(self.resultado(demo), obtido(PIN))

    def test_nova_tentativa_mostra_o_erro(self):
        demo = self.pedir(ERRO, tela="pinentry_erro.png")
        self.digitar("4321")
        self.assertEqual(self.resultado(demo), obtido("4321"))

    def test_vazio_e_aceito_como_esta(self):
        demo = self.pedir()
        self.digitar("")
        self.assertEqual(self.resultado(demo), obtido(""))

    def test_escape_cancela(self):
        demo = self.pedir()
        subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=d.GUARDA)
        self.assertEqual(self.resultado(demo),
                         "falha 1 pedido de PIN cancelado pelo usuário")


if __name__ == "__main__":
    DEMO, TELAS = sys.argv[1], sys.argv[2]
    os.makedirs(TELAS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
