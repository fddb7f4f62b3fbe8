#!/usr/bin/env python3
"""The agent on a Linux desktop, end to end: its tray item and menu as a StatusNotifierItem host
sees them, every menu command, the count, a failed start, the update check against a local HTTPS
manifest server with a real self-update, and the ways it ends.

Usage (from the source folder; CTest sets PYTHONPATH itself):
  PYTHONPATH=tests xvfb-run -a -s "-screen 0 1280x900x24 -noreset" dbus-run-session -- \\
      python3 tests/desktop/agente_desktop_test.py <orvalis-assinador-teste> \\
      <screenshots folder> [unittest options]

Runs on a session bus of its own (dbus-run-session) with a display (xvfb-run); each agent gets
the bus, and the display unless a case needs its messages on standard error. The test itself is
the StatusNotifierWatcher (tests/comum/hospedeiro_sni.py). Programs the agent starts go
through a fake xdg-open first on PATH, which records its arguments.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from comum import agente as s
from comum import hospedeiro_sni as h
from comum.desktop import (XDG_OPEN, capturar_janela, contar_cor, esperar, geometria,
                           gerente_de_janelas, janela_ativa, saida_x)
from comum.site_local import ServidorManifesto

TELAS = None  # screenshots folder, from the command line
GUARDA = s.GUARDA
DICA = "Assinador Orvalis — assinatura digital A1/A3"
ORIGEM_SITE = "https://www.orvalis.com.br"
ORIGEM_DESENVOLVEDOR = "https://www.orvalis.dev"
JA_EM_EXECUCAO = ("O Assinador Orvalis já está em execução — veja o ícone na bandeja do sistema "
                  "(perto do relógio).")

# The menu as built, top to bottom: label, enabled, kind, icon. "-" is a separator.
MENU = [
    ("Status: ativo", False, "", True),
    ("Certificados detectados: 0", False, "", True),
    ("-", True, "separator", False),
    ("Abrir configurações", True, "", True),
    ("Ver logs", True, "", True),
    ("Iniciar com o Windows", True, "checkmark", False),
    ("Verificar atualizações", True, "", True),
    ("Ajuda", True, "submenu", True),
    ("-", True, "separator", False),
    ("Sair", True, "", True),
]
AJUDA = ["Sobre", "Site do Desenvolvedor", "Como usar"]


TITULO_JANELA = "Assinador Orvalis — Configurações"
# The page's status dot once its own request to the agent has been answered, light and dark.
VERDE = {"claro": (0x16, 0xa3, 0x4a), "escuro": (0x22, 0xc5, 0x5e)}


# Another user's web server on a given port: "ouvindo" once it listens, then each path asked.
SERVIDOR_ALHEIO = """
import http.server, sys
class M(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.path, flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<body>outra</body>")
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer.allow_reuse_address = True
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), M)
print("ouvindo", flush=True)
s.serve_forever()
"""


def janelas_de_configuracoes():
    """X ids of the agent's configuration windows, mapped or minimised."""
    return [int(i) for i in saida_x("xdotool", "search", "--name", f"^{TITULO_JANELA}$").split()]


def uma_janela_de_configuracoes(o_que):
    """Waits for exactly one window and returns the one seen then: a second listing could miss
    it while the window manager is still mapping it."""
    vistas = []

    def uma():
        vistas[:] = janelas_de_configuracoes()
        return len(vistas) == 1

    esperar(uma, o_que=o_que)
    return vistas[0]


def processo_da_janela(janela):
    """The pid of the process that shows the window (0 when it says none)."""
    saida = saida_x("xprop", "-id", str(janela), "_NET_WM_PID")
    return int(saida.split("=")[1]) if "=" in saida else 0


def estado_wm(janela):
    """"Normal" or "Iconic", as the window manager set it."""
    saida = saida_x("xprop", "-id", str(janela), "WM_STATE")
    return saida.split("window state:")[1].split()[0] if "window state:" in saida else ""


def memoria_residente_kib(pid):
    """The process's resident memory now (VmRSS)."""
    with open(f"/proc/{pid}/status") as f:
        for linha in f:
            if linha.startswith("VmRSS:"):
                return int(linha.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def pico_de_memoria_kib(pid):
    """The process's peak resident memory so far (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for linha in f:
            if linha.startswith("VmHWM:"):
                return int(linha.split()[1])
    raise AssertionError(f"no VmHWM for process {pid}")


def porta_fechada(porta):
    try:
        socket.create_connection(("127.0.0.1", porta), timeout=1).close()
        return False
    except OSError:
        return True


def _esperar_fim(pid, guarda=GUARDA):
    """Ends a process that is no child of the test's, if it still runs."""
    fim = time.monotonic() + guarda
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < fim:
        time.sleep(0.05)
    if os.path.exists(f"/proc/{pid}"):
        os.kill(pid, signal.SIGKILL)


class AgenteSemEspera(s.Agente):
    """An agent whose listeners may never open (a start that fails)."""

    def _aguardar_portas(self):
        pass


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s.fixtures()
        cls.pasta = tempfile.mkdtemp(prefix="orvalis-desktop-")
        cls.bin = os.path.join(cls.pasta, "bin")
        os.makedirs(cls.bin)
        falso = os.path.join(cls.bin, "xdg-open")
        with open(falso, "w") as f:
            f.write(XDG_OPEN)
        os.chmod(falso, 0o755)
        cls.site = ServidorManifesto(cls.pasta)
        cls.site.publicar("1.0.0")
        cls.conexao = h.sessao()
        cls.watcher = h.Watcher(cls.conexao).iniciar()

    @classmethod
    def tearDownClass(cls):
        cls.watcher.parar()
        cls.site.fechar()
        shutil.rmtree(cls.pasta, ignore_errors=True)

    def setUp(self):
        self.registro = os.path.join(self.pasta, f"xdg-open-{self.id()}.jsonl")
        self.agentes = []

    def tearDown(self):
        for a in self.agentes:
            a.liberar()

    # -- helpers

    def iniciar(self, tela=True, esperar_portas=True, ambiente=None, **config):
        """An agent on the test's bus (and display), its item and its menu."""
        extra = {
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "PATH": self.bin + os.pathsep + os.environ["PATH"],
            "XDG_OPEN_REGISTRO": self.registro,
            "ORVALIS_TESTE_URL_MANIFESTO": self.site.url + "/apps/assinador/versao.json",
            "ORVALIS_TESTE_CA": self.site.ca,
            "ORVALIS_TESTE_INTERVALO_MONITOR_MS": "300",
            # GTK's accessibility bridge wants a bus of its own; the test has none.
            "NO_AT_BRIDGE": "1",
            **(ambiente or {}),
        }
        if tela and os.environ.get("DISPLAY"):
            extra["DISPLAY"] = os.environ["DISPLAY"]
        registros = len(self.watcher.registros)
        classe = s.Agente if esperar_portas else AgenteSemEspera
        a = classe(ambiente_extra=extra, **config)
        self.agentes.append(a)
        servico = self.watcher.esperar_item(registros + 1)
        item = h.ItemSNI(self.conexao, servico)
        menu = item.menu()
        return a, item, menu

    def rotulos(self, menu):
        return [f["rotulo"] if f["props"].get("type") != "separator" else "-"
                for f in menu.layout()[1]["filhos"]]

    def esperar_rotulo(self, menu, indice, rotulo):
        def mostra():
            h.bombear(lambda: True, 0)
            r = self.rotulos(menu)  # empty until the ready step has built it
            return len(r) > indice and r[indice] == rotulo
        esperar(mostra, o_que=f"item {indice} reading {rotulo!r}; menu: {self.rotulos(menu)}")

    def chamadas_xdg_open(self, quantas):
        def lidas():
            try:
                with open(self.registro) as f:
                    return [json.loads(l) for l in f]
            except FileNotFoundError:
                return []
        esperar(lambda: len(lidas()) >= quantas, o_que=f"{quantas} xdg-open calls")
        return lidas()

    def sair_pelo_menu(self, a, menu):
        menu.clicar(["Sair"])
        codigo = a.esperar()
        self.assertEqual(codigo, 0, a.erro_padrao())
        linhas = a.ler_log()
        self.assertEqual(linhas[-1], ("INFO", "agente encerrado"))
        self.assertTrue(porta_fechada(a.porta) and porta_fechada(a.porta_ui))
        return linhas

    # -- the cases

    def test_item_e_menu_como_o_hospedeiro_ve(self):
        a, item, menu = self.iniciar()
        self.esperar_rotulo(menu, 0, "Status: ativo")
        p = item.propriedades()
        self.assertEqual(p["Title"], "Assinador Orvalis")
        self.assertEqual(p["Status"], "Active")
        self.assertEqual(p["Category"], "ApplicationStatus")
        self.assertEqual(p["ToolTip"][2], DICA)
        self.assertTrue(p["ItemIsMenu"])
        tamanhos = sorted(w for w, _, _ in p["IconPixmap"])
        self.assertIn(16, tamanhos)
        self.assertIn(32, tamanhos)
        # The notification-area picture: white with a green stroke.
        icone = max(item.pixmaps(), key=lambda x: x.get_width())
        cores = {h.pixel(icone, x, y) for x in range(icone.get_width())
                 for y in range(icone.get_height())}
        self.assertTrue(any(r > 230 and g > 230 and b > 230 and al > 200 for r, g, b, al in cores))
        self.assertTrue(any(g > 120 and g > r + 40 and g > b + 40 and al > 200
                            for r, g, b, al in cores))

        raiz = menu.layout()[1]
        filhos = raiz["filhos"]
        self.assertEqual(len(filhos), len(MENU), self.rotulos(menu))
        for no, (rotulo, habilitado, tipo, com_icone) in zip(filhos, MENU):
            with self.subTest(rotulo=rotulo):
                props = no["props"]
                if tipo == "separator":
                    self.assertEqual(props.get("type"), "separator")
                    continue
                self.assertEqual(no["rotulo"], rotulo)
                self.assertEqual(props.get("enabled", True), habilitado)
                self.assertEqual("icon-data" in props, com_icone)
                if com_icone:
                    self.assertEqual(menu.icone(no).get_width(), 16)
                if tipo == "checkmark":
                    self.assertEqual(props.get("toggle-type"), "checkmark")
                    self.assertEqual(props.get("toggle-state"), 0)
                if tipo == "submenu":
                    self.assertEqual(props.get("children-display"), "submenu")
                    self.assertEqual([f["rotulo"] for f in no["filhos"]], AJUDA)
                    for f in no["filhos"]:
                        self.assertIn("icon-data", f["props"])
                        self.assertTrue(f["props"].get("enabled", True))
        if os.environ.get("DISPLAY"):
            h.renderizar(item, menu, os.path.join(TELAS, "bandeja_menu.png"), abrir=[("Ajuda",)])
        self.sair_pelo_menu(a, menu)
        item.fechar()
        menu.fechar()

    def test_comandos_que_abrem_pastas_e_paginas(self):
        a, _, menu = self.iniciar()
        self.esperar_rotulo(menu, 0, "Status: ativo")
        # One at a time: the menu drops a click that comes while the last one is carried out.
        esperadas = [
            (["Ver logs"], [os.path.join(a.dados, "logs")]),
            (["Ajuda", "Sobre"], [ORIGEM_SITE + "/assinador/sobre.php"]),
            (["Ajuda", "Site do Desenvolvedor"], [ORIGEM_DESENVOLVEDOR + "/"]),
            (["Ajuda", "Como usar"], [ORIGEM_SITE + "/assinador/como_usar.php"]),
        ]
        for n, (caminho, argumentos) in enumerate(esperadas, 1):
            menu.clicar(caminho)
            self.assertEqual(self.chamadas_xdg_open(n)[-1], argumentos)
        # The disabled lines take no click.
        menu.clicar(["Status: ativo"])
        time.sleep(0.3)
        self.assertEqual(len(self.chamadas_xdg_open(4)), 4)
        self.sair_pelo_menu(a, menu)

    def test_listas_enormes_no_menu_custam_so_a_leitura_da_mensagem(self):
        """Any process on the session bus may send the menu's methods lists of millions of
        entries. GDBus reads a whole message before the agent sees it, and refuses one whose
        arguments do not fit the method right there: that refusal's peak is what reading the
        message costs. The agent's answer to the same message stays within a few MiB of it,
        is the answer to the ordinary call that asks the same, and the menu works on. Each case
        has an agent of its own: memory that one message leaves free would hide the next one's
        cost."""
        if s.sob_tsan():
            self.skipTest("ThreadSanitizer's shadow memory makes the memory bound meaningless")
        # AddressSanitizer keeps freed blocks aside (up to 256 MiB) to catch late uses; that
        # would be counted as memory the agent holds.
        asan = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
        asan_guarda = s.sob_asan()
        zero = h.GLib.Variant("i", 0)
        desconhecidos = list(range(1000, 2_001_000))

        def casos(n, status, logs):
            """(method, huge arguments, ordinary arguments with the same answer); n is the
            number of the menu's ids."""
            return [
                ("AboutToShowGroup", "(ai)", (desconhecidos,), (desconhecidos[:n],)),
                # 50,000 clicks on one item are one click.
                ("EventGroup", "(a(isvu))",
                 ([(logs, "clicked", zero, 0)] * 50_000
                  + [(i, "clicked", zero, 0) for i in desconhecidos[:50_000]],),
                 ([(i, "hovered", zero, 0) for i in desconhecidos[:n]],)),
                ("GetGroupProperties", "(aias)",
                 ([logs, status] * 500_000 + desconhecidos[:1_000_000],
                  ["label"] * 50_000 + [f"x{i}" for i in range(50_000)]),
                 ([status, logs], ["label"])),
                ("GetLayout", "(iias)",
                 (0, -1, ["label"] * 250_000 + [f"x{i}" for i in range(250_000)]),
                 (0, -1, ["label"])),
            ]

        xdg_open = 0
        for indice in range(4):
            a, _, menu = self.iniciar(ambiente={"ASAN_OPTIONS": asan})
            self.esperar_rotulo(menu, 0, "Status: ativo")
            raiz = menu.layout()[1]
            ids = [raiz["id"]] + [f["id"] for no in raiz["filhos"] for f in [no] + no["filhos"]]
            status = menu.achar(["Status: ativo"], raiz)["id"]
            logs = menu.achar(["Ver logs"], raiz)["id"]
            metodo, assinatura, enorme, comum = casos(len(ids), status, logs)[indice]

            def chamar(nome, corpo):
                return self.conexao.call_sync(menu.servico, menu.caminho, h.INTERFACE_MENU, nome,
                                              corpo, None, h.Gio.DBusCallFlags.NONE, 60_000, None)

            with self.subTest(metodo):
                corpo = h.GLib.Variant(assinatura, enorme)
                residente = memoria_residente_kib(a.processo.pid)
                antes = pico_de_memoria_kib(a.processo.pid)
                with self.assertRaises(h.GLib.Error) as recusa:
                    chamar("AboutToShow", corpo)
                self.assertTrue(recusa.exception.matches(h.Gio.DBusError.quark(),
                                                         h.Gio.DBusError.INVALID_ARGS),
                                recusa.exception)
                leitura = pico_de_memoria_kib(a.processo.pid)
                resposta = chamar(metodo, corpo)
                acima = pico_de_memoria_kib(a.processo.pid) - leitura
                print(f"\n  {metodo}: GDBus reading the message {leitura - antes} KiB, the "
                      f"answer {acima} KiB more", file=sys.stderr)
                self.assertLess(acima, 8 * 1024)
                # What reading it took goes back to the system once the message is freed
                # (not with AddressSanitizer's allocator, which keeps it in its pools).
                depois = memoria_residente_kib(a.processo.pid)
                for _ in range(50):
                    if depois - residente < 12 * 1024 or asan_guarda:
                        break
                    time.sleep(0.1)
                    depois = memoria_residente_kib(a.processo.pid)
                print(f"  resident before {residente} KiB, after {depois} KiB", file=sys.stderr)
                if not asan_guarda:
                    self.assertLess(depois - residente, 12 * 1024)
                self.assertEqual(bytes(resposta.get_data_as_bytes().get_data()),
                                 bytes(chamar(metodo, h.GLib.Variant(assinatura, comum))
                                       .get_data_as_bytes().get_data()))
                if metodo in ("AboutToShowGroup", "EventGroup"):
                    # Unknown ids, each once, no more of them than the menu has ids.
                    self.assertEqual(resposta.unpack()[-1], desconhecidos[:len(ids)])
                esperadas = [[os.path.join(a.dados, "logs")]] if metodo == "EventGroup" else []
                if esperadas:
                    self.chamadas_xdg_open(xdg_open + 1)
                esperadas.append([ORIGEM_SITE + "/assinador/sobre.php"])
                menu.clicar(["Ajuda", "Sobre"])
                self.assertEqual(self.chamadas_xdg_open(xdg_open + len(esperadas))[xdg_open:],
                                 esperadas)
                xdg_open += len(esperadas)
            self.sair_pelo_menu(a, menu)

    def test_abrir_configuracoes_sem_janela_vai_ao_navegador(self):
        a, _, menu = self.iniciar(tela=False)
        menu.clicar(["Abrir configurações"])
        self.assertEqual(self.chamadas_xdg_open(1), [[f"https://127.0.0.1:{a.porta}/"]])
        linhas = self.sair_pelo_menu(a, menu)
        self.assertIn(("WARN", "WebView2 indisponível nesta máquina — abrindo configurações no "
                       "navegador padrão"), linhas)

    def esperar_pagina(self, janela, tema, destino):
        """Waits until the window shows the page with its status answered by the agent (the
        green dot), and leaves the screenshot at `destino`."""
        def carregada():
            try:
                return contar_cor(capturar_janela(janela, destino), VERDE[tema]) >= 20
            except (IndexError, ValueError, subprocess.CalledProcessError):
                return False  # not mapped yet
        esperar(carregada, o_que=f"the page loaded in window {janela:#x}")

    def test_janela_de_configuracoes(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        gerente_de_janelas(self)
        a, _, menu = self.iniciar()
        self.esperar_rotulo(menu, 0, "Status: ativo")
        # Two quick clicks: one window.
        menu.clicar(["Abrir configurações"])
        menu.clicar(["Abrir configurações"])
        janela = uma_janela_de_configuracoes("the window")
        pid = processo_da_janela(janela)
        self.esperar_pagina(janela, "claro", os.path.join(TELAS, "configuracoes.png"))
        self.assertEqual(janelas_de_configuracoes(), [janela])
        # The browser lives in the window's process: the agent stays small.
        self.assertNotEqual(pid, a.processo.pid)
        with open(f"/proc/{a.processo.pid}/maps") as f:
            self.assertNotIn("libwebkit2gtk", f.read())
        # The agent's icon in every size it has, for the title bar and the task switcher.
        icone = saida_x("xprop", "-id", str(janela), "-len", "1000000", "_NET_WM_ICON")
        for lado in (16, 24, 32, 48, 64, 96, 128, 256):
            self.assertIn(f"Icon ({lado} x {lado})", icone)
        x, y, largura, altura = geometria(janela)
        self.assertEqual((largura, altura), (1000, 720))
        # Centred on the 1280 × 900 screen; the title bar shifts the client area down a little.
        self.assertLessEqual(abs(x + largura / 2 - 640), 8, (x, y))
        self.assertLessEqual(abs(y + altura / 2 - 450), 30, (x, y))

        # Minimised, then asked for again: the same window comes back to the front.
        subprocess.run(["xdotool", "windowminimize", str(janela)], check=True)
        esperar(lambda: estado_wm(janela) == "Iconic", o_que="the window minimised")
        menu.clicar(["Abrir configurações"])
        esperar(lambda: estado_wm(janela) == "Normal" and janela_ativa() == janela,
                 o_que="the window restored and active")
        self.assertEqual(janelas_de_configuracoes(), [janela])

        # Closed, then asked for again: a new window that loads the page again.
        subprocess.run(["wmctrl", "-i", "-c", hex(janela)], check=True)
        # The agent takes note once it has reaped the window's process; a click before
        # that only asks the closing window to come forward.
        esperar(lambda: janelas_de_configuracoes() == [] and not os.path.exists(f"/proc/{pid}"),
                 o_que="the window and its process gone")
        menu.clicar(["Abrir configurações"])
        nova = uma_janela_de_configuracoes("a new window")
        self.assertNotEqual(processo_da_janela(nova), pid)
        self.esperar_pagina(nova, "claro", os.path.join(TELAS, "configuracoes_reaberta.png"))

        self.assertFalse(os.path.exists(self.registro), "no default browser with a window")
        # The browser's data stays in the agent's data folder.
        self.assertTrue(os.path.isdir(os.path.join(a.dados, "navegador")))
        linhas = self.sair_pelo_menu(a, menu)
        self.assertNotIn("WARN", [n for n, _ in linhas])

    def test_porta_da_interface_de_outro_usuario(self):
        """A program of another OS user that holds the UI port (taken before the agent started)
        never gets its page into the agent's window: the user gets a message box instead."""
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        if os.geteuid() != 0:
            self.skipTest("starting another user's listener needs root")
        gerente_de_janelas(self)
        a, _, menu = self.iniciar(ocupar_porta_ui=True)
        a.ocupante.close()  # the agent's own listener has failed by now
        a.ocupante = None
        alheio = subprocess.Popen([sys.executable, "-c", SERVIDOR_ALHEIO, str(a.porta_ui)],
                                  user=65534, group=65534, extra_groups=[],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (alheio.kill(), alheio.wait(), alheio.stdout.close()))
        self.assertEqual(alheio.stdout.readline(), "ouvindo\n")
        self.esperar_rotulo(menu, 0, "Status: ativo")
        menu.clicar(["Abrir configurações"])
        esperar(lambda: saida_x("xdotool", "search", "--name", "^Assinador Orvalis$").split(),
                 o_que="the message box")
        subprocess.run(["import", "-window", "root", os.path.join(TELAS, "porta_alheia.png")],
                       check=True)
        self.assertEqual(janelas_de_configuracoes(), [])
        alheio.terminate()
        self.assertEqual(alheio.stdout.read(), "", "the window asked the other user's program")
        linhas = self.sair_pelo_menu(a, menu)
        self.assertIn(("ERROR", f"interface local de configurações encerrou com erro: listen tcp "
                                f"127.0.0.1:{a.porta_ui}: bind: address already in use"), linhas)

    def test_porta_de_assinatura_de_outro_usuario_sem_janela(self):
        """Where no window can be made, the page goes to the default browser at the signing
        port. A program of another OS user that took that port before the agent (whose own
        listener then failed, the menu still "Status: ativo") never gets the browser sent to
        it: no opener runs and the user gets the box that names the port's owner. Without a
        display the box is a line on standard error; on a display without WebKitGTK (a
        libwebkit2gtk-4.1.so.0 without WebKit's functions first on LD_LIBRARY_PATH) a GTK box."""
        if os.geteuid() != 0:
            self.skipTest("starting another user's listener needs root")
        for tela in (False, True):
            if tela and not os.environ.get("DISPLAY"):
                continue
            with self.subTest(tela=tela):
                if tela:
                    gerente_de_janelas(self)
                self.registro = os.path.join(self.pasta, f"xdg-open-{self.id()}-{tela}.jsonl")
                sem_webkit = os.path.join(os.path.dirname(s.EXECUTAVEL), "sem_webkit")
                a, _, menu = self.iniciar(tela=tela, ocupar_porta=True,
                                          ambiente={"LD_LIBRARY_PATH": sem_webkit})
                a.ocupante.close()  # the agent's own listener has failed by now
                a.ocupante = None
                alheio = subprocess.Popen([sys.executable, "-c", SERVIDOR_ALHEIO, str(a.porta)],
                                          user=65534, group=65534, extra_groups=[],
                                          stdout=subprocess.PIPE, text=True)
                self.addCleanup(lambda p=alheio: (p.kill(), p.wait(), p.stdout.close()))
                self.assertEqual(alheio.stdout.readline(), "ouvindo\n")
                self.esperar_rotulo(menu, 0, "Status: ativo")
                menu.clicar(["Abrir configurações"])
                recusa = (f"a porta 127.0.0.1:{a.porta} pertence a outro usuário do sistema "
                          f"(id 65534)")
                if tela:
                    esperar(lambda: saida_x("xdotool", "search", "--name",
                                        "^Assinador Orvalis$").split(), o_que="the message box")
                    subprocess.run(["import", "-window", "root",
                                    os.path.join(TELAS, "porta_de_assinatura_alheia.png")],
                                   check=True)
                else:
                    esperar(lambda: f"Assinador Orvalis: Não foi possível abrir as "
                             f"configurações:\n{recusa}\n" in a.erro_padrao(),
                             o_que="the message box's line")
                self.assertEqual(janelas_de_configuracoes(), [])
                alheio.terminate()
                self.assertEqual(alheio.stdout.read(), "", "the other user's page was asked for")
                linhas = self.sair_pelo_menu(a, menu)
                self.assertFalse(os.path.exists(self.registro), "an opener ran")
                self.assertIn(("ERROR", f"servidor local encerrou com erro: listen tcp "
                                        f"127.0.0.1:{a.porta}: bind: address already in use"),
                              linhas)
                self.assertEqual(linhas.count(("WARN", "WebView2 indisponível nesta máquina — "
                                                       "abrindo configurações no navegador "
                                                       "padrão")), 1)
                self.assertEqual(linhas.count(("WARN", f"configurações não abertas: {recusa}")),
                                 1)

    def test_janela_de_configuracoes_escura(self):
        """A dark desktop theme gives the page's dark colours; "Sair" closes the open window."""
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        gerente_de_janelas(self)
        a, _, menu = self.iniciar(ambiente={"GTK_THEME": "Adwaita:dark"})
        self.esperar_rotulo(menu, 0, "Status: ativo")
        menu.clicar(["Abrir configurações"])
        janela = uma_janela_de_configuracoes("the window")
        destino = os.path.join(TELAS, "configuracoes_escura.png")
        self.esperar_pagina(janela, "escuro", destino)
        # The page's dark background (#0e131b) fills most of the window.
        imagem = capturar_janela(janela, destino)
        escuro = contar_cor(imagem, (0x0e, 0x13, 0x1b), 6)
        self.assertGreater(escuro, imagem.get_width() * imagem.get_height() // 3)
        self.sair_pelo_menu(a, menu)
        # The window's process ends with the agent.
        esperar(lambda: janelas_de_configuracoes() == [], o_que="the window gone with the agent")

    def test_caixa_de_inicializacao_automatica(self):
        a, _, menu = self.iniciar()
        entrada = os.path.join(a.pasta_raiz.name, "xdg", "autostart", "OrvalisAssinador.desktop")
        self.assertFalse(os.path.exists(entrada))
        menu.sinais.limpar()
        no = menu.clicar(["Iniciar com o Windows"])
        # The tick changes where a host shows it.
        menu.sinais.esperar(lambda nome, args: nome == "ItemsPropertiesUpdated" and any(
            i == no["id"] and pr.get("toggle-state") == 1 for i, pr in args[0]))
        self.assertTrue(os.path.exists(entrada))
        with open(os.path.join(a.dados, "config.json")) as f:
            self.assertIs(json.load(f)["iniciar_com_windows"], True)
        self.assertEqual(menu.achar(["Iniciar com o Windows"])["props"]["toggle-state"], 1)
        menu.clicar(["Iniciar com o Windows"])
        esperar(lambda: not os.path.exists(entrada), o_que="the entry removed")
        esperar(lambda: menu.achar(["Iniciar com o Windows"])["props"]["toggle-state"] == 0,
                 o_que="the tick cleared")
        with open(os.path.join(a.dados, "config.json")) as f:
            self.assertIs(json.load(f)["iniciar_com_windows"], False)
        self.sair_pelo_menu(a, menu)

    def test_registro_recusado_mostra_a_mensagem_e_nao_muda_nada(self):
        a, _, menu = self.iniciar(tela=False)
        # The autostart folder cannot be made: a file stands in its place.
        xdg = os.path.join(a.pasta_raiz.name, "xdg")
        os.makedirs(xdg, exist_ok=True)
        with open(os.path.join(xdg, "autostart"), "w") as f:
            f.write("não é uma pasta")
        config_antes = open(os.path.join(a.dados, "config.json")).read()
        menu.clicar(["Iniciar com o Windows"])
        prefixo = ("Assinador Orvalis: Não foi possível alterar a inicialização automática:\n"
                   "abrir chave de inicialização automática: ")
        esperar(lambda: prefixo in a.erro_padrao(), o_que="the message on standard error")
        self.assertEqual(open(os.path.join(a.dados, "config.json")).read(), config_antes)
        self.assertEqual(menu.achar(["Iniciar com o Windows"])["props"].get("toggle-state"), 0)
        linhas = self.sair_pelo_menu(a, menu)
        erros = [m for n, m in linhas if n == "ERROR"]
        self.assertEqual(len(erros), 1, linhas)
        self.assertTrue(erros[0].startswith("falha ao alternar inicialização automática: "
                                            "abrir chave de inicialização automática: "), erros)

    def test_contagem_apos_carregar_a1(self):
        a, _, menu = self.iniciar()
        self.esperar_rotulo(menu, 1, "Certificados detectados: 0")
        ec = s.FIXTURES["ec"]
        r = a.carregar_a1({"pfx_base64": s.b64(ec.pfx), "senha": s.SENHA_PFX})
        self.assertEqual(r.status, 200, r)
        self.esperar_rotulo(menu, 1, "Certificados detectados: 1")
        self.sair_pelo_menu(a, menu)

    def test_partida_que_falha_mantem_o_menu(self):
        falso = os.path.join(self.pasta, "falso.pem")
        with open(falso, "w") as f:
            f.write("não é PEM")
        a, _, menu = self.iniciar(tela=False, esperar_portas=False,
                                  cert_tls_personalizado=falso, key_tls_personalizado=falso)
        self.esperar_rotulo(menu, 0, "Status: falha ao iniciar")
        esperar(lambda: "Assinador Orvalis: Não foi possível iniciar o serviço local:\n"
                 in a.erro_padrao(), o_que="the start failure's message")
        menu.clicar(["Ajuda", "Sobre"])
        self.assertEqual(self.chamadas_xdg_open(1), [[ORIGEM_SITE + "/assinador/sobre.php"]])
        time.sleep(0.5)  # a monitor tick or two: the count stays
        self.assertEqual(self.rotulos(menu)[1], "Certificados detectados: —")
        linhas = self.sair_pelo_menu(a, menu)
        erros = [m for n, m in linhas if n == "ERROR"]
        self.assertEqual(len(erros), 1, linhas)
        self.assertTrue(erros[0].startswith("falha ao iniciar servidor local: "), erros)

    def test_verificar_atualizacoes_interativo(self):
        self.site.publicar("1.0.0")
        a, _, menu = self.iniciar(tela=False)
        menu.clicar(["Verificar atualizações"])
        esperar(lambda: "Assinador Orvalis: Você já está usando a versão mais recente do agente."
                 in a.erro_padrao(), o_que="the up-to-date message")
        self.site.arquivos.pop("/apps/assinador/versao.json")
        menu.clicar(["Verificar atualizações"])
        esperar(lambda: "Assinador Orvalis: Não foi possível verificar atualizações agora:\n"
                 "servidor de atualização respondeu 404" in a.erro_padrao(),
                 o_que="the failed check's message")
        a.espera_aviso("falha ao verificar atualizações: servidor de atualização respondeu 404")
        self.site.publicar("1.0.0")
        self.sair_pelo_menu(a, menu)

    def test_mensagem_na_tela(self):
        """With a display, the check's answer is a GTK message box; the menu stays usable."""
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        self.site.publicar("1.0.0")
        # A window manager, so the screenshot shows the box's title bar as a desktop would.
        if shutil.which("openbox"):
            gerente_de_janelas(self)
        a, _, menu = self.iniciar()
        menu.clicar(["Verificar atualizações"])
        esperar(lambda: "Assinador Orvalis" in subprocess.run(
            ["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout,
            o_que="the message box's window")
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", os.path.join(TELAS, "mensagem.png")],
                       check=True)
        self.assertEqual(a.erro_padrao().count("Você já está usando"), 0)
        # The box waits for the user; "Sair" still ends the agent.
        self.sair_pelo_menu(a, menu)

    def test_segunda_instancia_mostra_a_caixa_e_cede_ao_fim_da_sessao(self):
        """The second start's box comes before any loop: a logout's SIGTERM must still end it."""
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        a, _, menu = self.iniciar()
        raiz = a.pasta_raiz.name
        ambiente = dict(os.environ, AppData=raiz, HOME=raiz,
                        XDG_CONFIG_HOME=os.path.join(raiz, "xdg"), XDG_RUNTIME_DIR=a.sessao,
                        NO_AT_BRIDGE="1")
        segunda = subprocess.Popen([s.EXECUTAVEL], env=ambiente, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            esperar(lambda: "Assinador Orvalis" in subprocess.run(
                ["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout,
                o_que="the second start's message box")
            segunda.send_signal(signal.SIGTERM)
            segunda.wait(timeout=GUARDA)
        finally:
            if segunda.poll() is None:
                segunda.kill()
                segunda.wait()
        self.assertEqual(a.requisitar("GET", "/status").status, 200)
        self.sair_pelo_menu(a, menu)

    def test_autoatualizacao_real_passa_a_vez_ao_sucessor(self):
        # The running executable is a copy in a folder of the test, so the swap happens there.
        pasta = tempfile.mkdtemp(prefix="orvalis-exe-", dir=self.pasta)
        copia = os.path.join(pasta, "orvalis-assinador")
        shutil.copy2(s.EXECUTAVEL, copia)
        original = s.EXECUTAVEL
        s.EXECUTAVEL = copia
        try:
            a, _, menu = self.iniciar(tela=False)
        finally:
            s.EXECUTAVEL = original
        self.site.publicar("2.0.0", executavel=original)
        registros = len(self.watcher.registros)
        sucessor = None
        try:
            menu.clicar(["Verificar atualizações"])
            self.assertEqual(a.esperar(), 0, a.erro_padrao())
            # The new process waits for this one, then starts as at any start.
            servico = self.watcher.esperar_item(registros + 1, guarda=GUARDA)
            sucessor = self.pid_de(servico)
            novo_menu = h.ItemSNI(self.conexao, servico).menu()
            self.esperar_rotulo(novo_menu, 0, "Status: ativo")
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            with open(copia, "rb") as f, open(original, "rb") as g:
                self.assertEqual(hashlib.sha256(f.read()).digest(),
                                 hashlib.sha256(g.read()).digest())
            esperar(lambda: not os.path.exists(copia + ".old"), o_que="the .old removed")
            novo_menu.clicar(["Sair"])
            esperar(lambda: porta_fechada(a.porta) and porta_fechada(a.porta_ui),
                     o_que="the successor's ports closed")
            esperar(lambda: a.ler_log()[-1] == ("INFO", "agente encerrado"),
                     o_que="the last line")
            mensagens = [m for _, m in a.ler_log()]
            self.assertIn("atualização aplicada: versão 2.0.0 — reiniciando agente", mensagens)
            self.assertEqual(sum(1 for m in mensagens if m.startswith("agente iniciando")), 2)
            # Said before the successor's log starts: on the standard error it inherited.
            self.assertIn("[INFO] executável antigo da atualização anterior removido: " + copia +
                          ".old\n", a.erro_padrao())
        finally:
            self.site.publicar("1.0.0")
            # The successor is no child of the test's: it goes by its bus name.
            if sucessor is not None:
                _esperar_fim(sucessor)

    def pid_de(self, servico):
        r = self.conexao.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", h.GLib.Variant("(s)", (servico.split("/")[0],)),
            None, h.Gio.DBusCallFlags.NONE, 5000, None)
        return r.unpack()[0]

    def test_sigterm_na_bandeja_executa_a_saida(self):
        a, _, menu = self.iniciar()
        self.esperar_rotulo(menu, 0, "Status: ativo")
        a.encerrar()  # SIGTERM, exit code 0, "agente encerrado" last, nothing unexpected

    def test_hospedeiro_reiniciado_recebe_o_icone_de_novo(self):
        a, _, menu = self.iniciar()
        registros = len(self.watcher.registros)
        self.watcher.parar()
        self.watcher.iniciar()
        servico = self.watcher.esperar_item(registros + 1)
        menu = h.ItemSNI(self.conexao, servico).menu()
        self.esperar_rotulo(menu, 0, "Status: ativo")
        self.sair_pelo_menu(a, menu)

    def test_sem_hospedeiro_e_sem_tela_roda_sem_icone(self):
        self.watcher.parar()
        try:
            a = s.Agente(ambiente_extra={
                "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]})
            self.agentes.append(a)
            a.espera_linha(r"agente em execução sem ícone na bandeja do sistema \(.+\); "
                           r"encerre-o com SIGTERM")
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            a.encerrar()
        finally:
            self.watcher.iniciar()


def main():
    global TELAS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    s.EXECUTAVEL = os.path.abspath(sys.argv.pop(1))
    TELAS = os.path.abspath(sys.argv.pop(1))
    os.makedirs(TELAS, exist_ok=True)
    try:
        unittest.main(verbosity=2)
    finally:
        if s.FIXTURES:
            shutil.rmtree(s.FIXTURES["pasta"], ignore_errors=True)


if __name__ == "__main__":
    main()
