#!/usr/bin/env python3
"""The tray facility's Linux back end on a real session bus: tests/platform/tray/tray_demo (a
menu built through the facility) against the test host of tests/comum/hospedeiro_sni.py, which
plays the desktop's panel. Run under dbus-run-session and xvfb-run, as CTest does (from the
source folder):

  PYTHONPATH=tests xvfb-run -a -s "-screen 0 1024x768x24 -noreset" dbus-run-session -- \\
      python3 tests/desktop/tray_test.py <tray_demo> <screenshots folder> [unittest options]

The rendered menu is left in <screenshots folder>/tray_demo.png.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

os.environ.setdefault("NO_AT_BRIDGE", "1")  # GTK in this process: no accessibility bus

from comum import hospedeiro_sni as h  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

DEMO = None  # set from the command line
TELAS = None

ICONE_BANDEJA = (0x1F, 0x9D, 0x55)
ICONE_BANDEJA_NOVO = (0x20, 0x40, 0xC0)
DICA = "Assinador Orvalis — assinatura digital A1/A3"

SEM_BARRAMENTO = "sem barramento de sessão D-Bus"
PERDIDA = "conexão com o barramento de sessão D-Bus perdida"
SEM_AREA_NEM_TELA = "nenhuma área de notificação (StatusNotifierWatcher) nem tela"
AVISO_ESPERA_AREA = ("aviso: nenhuma área de notificação (StatusNotifierWatcher) no barramento; "
                     "o ícone aparece quando uma surgir")
AVISO_AREA_SAIU = ("aviso: a área de notificação (StatusNotifierWatcher) saiu do barramento; "
                   "o ícone volta quando ela voltar")

# The demo's main menu as a host shows it: (label, enabled, centre colour of its icon or None).
MENU = [
    ("Status: ativo", False, (0xD0, 0x30, 0x30)),
    ("Certificados detectados: —", False, (0x30, 0x60, 0xD0)),
    ("-", True, None),
    ("Abrir configurações", True, (0x70, 0x70, 0x70)),
    ("Ver logs_antigos", True, (0xE0, 0xA0, 0x20)),
    ("Iniciar com o Windows", True, None),
    ("Verificar atualizações", True, (0x20, 0xA0, 0xA0)),
    ("Ajuda", True, (0x90, 0x40, 0xC0)),
    ("-", True, None),
    ("Sair", True, (0x80, 0x20, 0x20)),
]
# What the demo prints after Sair or a signal, in either order, before "fim …".
ENCERRAMENTO = ["cliques encerrados", "saida"]
AJUDA = [("Sobre", (0x10, 0x10, 0x10)), ("Site do Desenvolvedor", (0x40, 0x90, 0x40)),
         ("Como usar", (0xC0, 0x60, 0x90))]


class Demo:
    """The demo process. Its standard output lines are read by a thread into `linhas`; its
    warnings ("aviso: …", standard error) into `avisos`. Waits turn the GLib main context, so the
    test host keeps answering the demo meanwhile."""

    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([DEMO, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.linhas = []
        self.avisos = []
        self._cursor = 0
        self._leitores = [threading.Thread(target=self._ler, args=(f, d), daemon=True)
                          for f, d in ((self.proc.stdout, self.linhas), (self.proc.stderr,
                                                                         self.avisos))]
        for t in self._leitores:
            t.start()

    def _ler(self, arquivo, destino):
        for linha in arquivo:
            destino.append(linha.rstrip("\n"))

    def proxima(self, guarda=h.GUARDA):
        """The next standard output line."""
        h.bombear(lambda: len(self.linhas) > self._cursor or self.proc.poll() is not None, guarda)
        h.bombear(lambda: len(self.linhas) > self._cursor, 1.0)
        self._cursor += 1
        return self.linhas[self._cursor - 1]

    def proximo_evento(self, guarda=h.GUARDA):
        """The next line other than "esperando"."""
        while True:
            linha = self.proxima(guarda)
            if linha != "esperando":
                return linha

    def esperar_linha(self, texto, guarda=h.GUARDA):
        """Skips lines up to and including `texto`."""
        while self.proxima(guarda) != texto:
            pass

    def esperando(self):
        """True when the click loop is waiting: it says "esperando" once more than it reported
        clicks."""
        cliques = sum(1 for linha in self.linhas if linha.startswith("clique "))
        return self.linhas.count("esperando") > cliques

    def esperar_aviso(self, texto, guarda=h.GUARDA):
        h.bombear(lambda: texto in self.avisos, guarda)

    def sinal(self, numero):
        self.proc.send_signal(numero)

    def fim(self, guarda=h.GUARDA):
        """Exit code, once the process ended and its output was read."""
        h.bombear(lambda: self.proc.poll() is not None, guarda)
        for t in self._leitores:
            t.join(guarda)
        return self.proc.returncode

    def encerramento(self, guarda=h.GUARDA):
        """After Sair or a signal: the click loop ends (woken empty-handed) and the exit step
        runs, in either order, then Executar returns ("fim …" is printed after it). Returns the
        "fim" line and the exit code."""
        vistas = []
        while not (vistas and vistas[-1].startswith("fim ")):
            vistas.append(self.proximo_evento(guarda))
        return sorted(vistas[:-1]), vistas[-1], self.fim(guarda)

    def restantes(self):
        return self.linhas[self._cursor:]

    def matar(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._leitores:
            t.join(h.GUARDA)
        self.proc.stdout.close()
        self.proc.stderr.close()


def ambiente(**mudancas):
    """This environment with `mudancas` (None removes a variable)."""
    env = dict(os.environ)
    for nome, valor in mudancas.items():
        if valor is None:
            env.pop(nome, None)
        else:
            env[nome] = valor
    return env


def cor_aproximada(px, cor, tolerancia=0):
    return px[3] == 255 and all(abs(a - b) <= tolerancia for a, b in zip(px, cor))


def contar_cores(caminho, cores):
    """How many pixels of the image have each exact colour."""
    p = h.GdkPixbuf.Pixbuf.new_from_file(caminho)
    dados, n, passo = p.get_pixels(), p.get_n_channels(), p.get_rowstride()
    alvos = {bytes(c): c for c in cores}
    contagem = dict.fromkeys(cores, 0)
    for y in range(p.get_height()):
        linha = dados[y * passo:y * passo + p.get_width() * n]
        for x in range(0, len(linha), n):
            c = alvos.get(linha[x:x + 3])
            if c is not None:
                contagem[c] += 1
    return contagem


class ComHospedeiro(unittest.TestCase):
    """A demo whose icon is registered with the test host."""

    def setUp(self):
        self.conexao = h.sessao()
        self.watcher = h.Watcher(self.conexao).iniciar()
        self.addCleanup(lambda: self.watcher.tem_nome and self.watcher.parar())
        self.demo = Demo()
        self.addCleanup(self.demo.matar)
        self.assertEqual(self.demo.proxima(), "pronto icone")
        self.demo.esperar_linha("menu pronto")
        self.servico = self.watcher.esperar_item()
        self.item = h.ItemSNI(self.conexao, self.servico)
        self.addCleanup(self.item.fechar)
        self.menu = self.item.menu()
        self.addCleanup(self.menu.fechar)

    def clicar(self, caminho):
        """A click on an item the demo waits on; returns the demo's report of it. The demo must
        be back in its wait first, or the facility rightly drops the click."""
        h.bombear(self.demo.esperando)
        self.menu.clicar(caminho)
        return self.demo.proximo_evento()

    def atualizacao(self, ident, props):
        """Waits for an ItemsPropertiesUpdated carrying these values for item `ident`."""

        def casa(sinal, args):
            return sinal == "ItemsPropertiesUpdated" and any(
                i == ident and all(p.get(k) == v for k, v in props.items()) for i, p in args[0])

        return self.menu.sinais.esperar(casa)


class ItemEMenuTest(ComHospedeiro):

    def test_propriedades_do_item(self):
        self.assertEqual(self.servico, f"org.kde.StatusNotifierItem-{self.demo.proc.pid}-1")
        self.assertEqual(self.watcher.registros[0][0], self.servico)
        p = self.item.propriedades()
        esperado = {"Category": "ApplicationStatus", "Id": "orvalis-assinador",
                    "Title": "Assinador Orvalis", "Status": "Active", "WindowId": 0, "IconName": "",
                    "ItemIsMenu": True, "Menu": "/MenuBar", "ToolTip": ("", [], DICA, "")}
        self.assertEqual({k: p[k] for k in esperado}, esperado)
        # The ICO's bitmaps as they are: ARGB in network byte order, so the colours come back.
        pixmaps = self.item.pixmaps()
        # The ICO's 256-pixel image is left out: no panel draws that large.
        self.assertEqual([(x.get_width(), x.get_height()) for x in pixmaps],
                         [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64)])
        for x in pixmaps:
            lado = x.get_width()
            self.assertEqual(h.pixel(x, lado // 2, lado // 2), ICONE_BANDEJA + (255,), lado)
            self.assertEqual(h.pixel(x, 0, 0)[3], 0, lado)
        self.assertEqual(self.menu.propriedades(), {"Version": 3, "TextDirection": "ltr",
                                                    "Status": "normal", "IconThemePath": []})
        # Activation asks are accepted and do nothing: the host shows the menu itself.
        for metodo, assinatura, args in (("Activate", "(ii)", (10, 10)),
                                         ("SecondaryActivate", "(ii)", (10, 10)),
                                         ("ContextMenu", "(ii)", (10, 10)),
                                         ("Scroll", "(is)", (1, "vertical"))):
            self.item.chamar(metodo, assinatura, args)
        h.bombear(self.demo.esperando)
        self.assertEqual(self.demo.restantes(), ["esperando"])

    def test_layout_completo(self):
        revisao, raiz = self.menu.layout()
        self.assertGreater(revisao, 0)
        self.assertEqual(raiz["props"].get("children-display"), "submenu")
        filhos = raiz["filhos"]
        self.assertEqual([f["rotulo"] or "-" for f in filhos], [m[0] for m in MENU])
        for no, (rotulo, habilitado, cor) in zip(filhos, MENU):
            with self.subTest(rotulo):
                props = no["props"]
                if rotulo == "-":
                    self.assertEqual(props, {"type": "separator"})
                    continue
                self.assertEqual(props.get("enabled", True), habilitado)
                self.assertNotIn("type", props)
                icone = self.menu.icone(no)
                if cor is None:
                    self.assertIsNone(icone)
                    continue
                self.assertEqual((icone.get_width(), icone.get_height()), (16, 16))
                # Scaled from 32 pixels when the ICO has no 16-pixel image.
                tolerancia = 3 if rotulo.startswith("Ver logs") else 0
                self.assertTrue(cor_aproximada(h.pixel(icone, 8, 8), cor, tolerancia),
                                h.pixel(icone, 8, 8))
                self.assertEqual(h.pixel(icone, 0, 0)[3], 0)
        # A literal underscore is doubled: dbusmenu reads a single one as a mnemonic.
        self.assertEqual(filhos[4]["props"]["label"], "Ver logs__antigos")
        caixa = filhos[5]["props"]
        self.assertEqual((caixa["toggle-type"], caixa["toggle-state"]), ("checkmark", 0))
        ajuda = filhos[7]
        self.assertEqual(ajuda["props"]["children-display"], "submenu")
        self.assertEqual([f["rotulo"] for f in ajuda["filhos"]], [a[0] for a in AJUDA])
        for no, (rotulo, cor) in zip(ajuda["filhos"], AJUDA):
            self.assertEqual(h.pixel(self.menu.icone(no), 8, 8), cor + (255,), rotulo)
        for no in filhos:
            if "children-display" not in no["props"]:
                self.assertEqual(no["filhos"], [])

    def test_consultas_parciais_e_ids_desconhecidos(self):
        _, raiz = self.menu.layout()
        ajuda = self.menu.achar(["Ajuda"], raiz)
        caixa = self.menu.achar(["Iniciar com o Windows"], raiz)
        # Depth 0: the node alone; a property filter keeps only what was asked.
        _, so = self.menu.layout(ajuda["id"], 0, ["label"])
        self.assertEqual((so["props"], so["filhos"]), ({"label": "Ajuda"}, []))
        _, um = self.menu.layout(ajuda["id"], 1)
        self.assertEqual([f["rotulo"] for f in um["filhos"]], [a[0] for a in AJUDA])
        _, raso = self.menu.layout(0, 1)
        self.assertTrue(all(f["filhos"] == [] for f in raso["filhos"]))
        grupo = self.menu._chamar("GetGroupProperties", "(aias)",
                                  ([caixa["id"], ajuda["id"], 999], ["toggle-state", "label"]))[0]
        self.assertEqual(grupo, [
            (caixa["id"], {"label": "Iniciar com o Windows", "toggle-state": 0}),
            (ajuda["id"], {"label": "Ajuda"})])
        # Repeated ids buy no larger reply: each item comes once.
        repetido = self.menu._chamar("GetGroupProperties", "(aias)",
                                     ([ajuda["id"]] * 200_000, []))[0]
        self.assertEqual([i for i, _ in repetido], [ajuda["id"]])
        self.assertEqual(self.menu._chamar("GetProperty", "(is)", (caixa["id"], "toggle-type"))[0],
                         "checkmark")
        eventos = [(ajuda["id"], "hovered", GLib.Variant("i", 0), 0),
                   (999, "clicked", GLib.Variant("i", 0), 0)]
        self.assertEqual(self.menu._chamar("EventGroup", "(a(isvu))", (eventos,))[0], [999])
        self.assertEqual(self.menu._chamar("AboutToShowGroup", "(ai)", ([0, ajuda["id"], 999],)),
                         ([], [999]))
        for metodo, assinatura, args in (("GetLayout", "(iias)", (999, -1, [])),
                                         ("GetProperty", "(is)", (999, "label")),
                                         ("GetProperty", "(is)", (caixa["id"], "icon-data")),
                                         ("AboutToShow", "(i)", (-1,)),
                                         ("Event", "(isvu)", (999, "clicked", GLib.Variant("i", 0),
                                                              0))):
            with self.subTest(metodo=metodo, args=args), self.assertRaises(GLib.Error):
                self.menu._chamar(metodo, assinatura, args)
        h.bombear(self.demo.esperando)
        self.assertEqual(self.demo.restantes(), ["esperando"])


class CliquesTest(ComHospedeiro):

    def test_mudancas_aparecem_com_o_menu_aberto(self):
        self.assertFalse(self.menu.mostrar(0))
        revisao, raiz = self.menu.layout()
        ajuda = self.menu.achar(["Ajuda"], raiz)
        self.menu.mostrar(ajuda["id"])
        caixa = self.menu.achar(["Iniciar com o Windows"], raiz)["id"]
        contagem = self.menu.achar(["Certificados detectados: —"], raiz)["id"]
        logs = self.menu.achar(["Ver logs_antigos"], raiz)["id"]

        # The tick and the other item's title change at once, announced by properties.
        self.assertEqual(self.clicar(["Iniciar com o Windows"]), "clique Iniciar")
        self.atualizacao(caixa, {"toggle-state": 1})
        self.atualizacao(contagem, {"label": "Certificados detectados: 1"})
        self.menu.sinais.limpar()
        self.assertEqual(self.clicar(["Iniciar com o Windows"]), "clique Iniciar")
        self.atualizacao(caixa, {"toggle-state": 0})
        self.atualizacao(contagem, {"label": "Certificados detectados: 0"})

        self.assertEqual(self.clicar(["Ver logs_antigos"]), "clique Ver logs")
        self.atualizacao(logs, {"label": "Ver logs__antigos (1)"})
        self.assertEqual(self.clicar(["Ver logs_antigos (1)"]), "clique Ver logs")
        self.atualizacao(logs, {"label": "Ver logs__antigos (2)"})

        # A new sub-item: a new layout revision, and the new layout has it.
        self.menu.sinais.limpar()
        self.assertEqual(self.clicar(["Verificar atualizações"]), "clique Verificar")
        _, (nova, pai) = self.menu.sinais.esperar(lambda s, a: s == "LayoutUpdated")
        self.assertGreater(nova, revisao)
        self.assertIn(pai, (0, ajuda["id"]))
        revisao_lida, raiz = self.menu.layout()
        self.assertGreaterEqual(revisao_lida, nova)
        novos = self.menu.achar(["Ajuda"], raiz)["filhos"]
        self.assertEqual([f["rotulo"] for f in novos], [a[0] for a in AJUDA] + ["Novidade 1"])
        # Its ICO holds a 16-pixel PNG, which the menu gets as it is. The demo sets the icon after
        # adding the item, so a layout read in between may lack it still.
        def novidade():
            return self.menu.achar(["Ajuda"], self.menu.layout()[1])["filhos"][-1]
        h.bombear(lambda: self.menu.icone(novidade()) is not None, descricao="the new item's icon")
        self.assertEqual(h.pixel(self.menu.icone(novidade()), 8, 8), (0xF0, 0x80, 0x10, 255))
        caixa_agora = self.menu.achar(["Iniciar com o Windows"], raiz)["props"]
        self.assertEqual(caixa_agora["toggle-state"], 0)

        # The tray icon and tooltip: NewIcon and NewToolTip, then the new values.
        self.assertEqual(self.clicar(["Abrir configurações"]), "clique Abrir")
        for sinal in ("NewIcon", "NewToolTip"):
            self.item.sinais.esperar(lambda s, a, sinal=sinal: s == sinal)
        self.assertEqual(self.item.propriedades()["ToolTip"][2], "Assinador Orvalis — outra dica")
        # Its ICO holds only a 256-pixel PNG: hosts get it decoded and brought down to 128.
        pixmaps = self.item.pixmaps()
        self.assertEqual([(x.get_width(), x.get_height()) for x in pixmaps], [(128, 128)])
        self.assertTrue(cor_aproximada(h.pixel(pixmaps[0], 64, 64), ICONE_BANDEJA_NOVO, 2))
        self.assertEqual(h.pixel(pixmaps[0], 0, 0)[3], 0)

    def test_clique_sem_quem_espere_se_perde(self):
        # Disabled items (the demo waits on them) and a separator deliver nothing; "Ajuda" is
        # not waited on yet, so its click is dropped, not kept for later.
        h.bombear(self.demo.esperando)
        _, raiz = self.menu.layout()
        for caminho in (["Status: ativo"], ["Certificados detectados: —"], ["Ajuda"]):
            self.menu.clicar(caminho)
        self.menu.evento([f for f in raiz["filhos"] if f["props"].get("type")][0]["id"])
        self.assertEqual(self.clicar(["Ajuda", "Sobre"]), "clique Sobre")
        # Now "Ajuda" is waited on: an earlier click kept anywhere would come out first.
        self.assertEqual(self.clicar(["Ajuda", "Como usar"]), "clique Como usar")
        self.assertEqual(self.clicar(["Ajuda"]), "clique Ajuda")

    def test_hospedeiro_reiniciado_recebe_o_item_de_novo(self):
        registros = len(self.watcher.registros)
        self.watcher.parar()
        self.demo.esperar_aviso(AVISO_AREA_SAIU)
        self.watcher.iniciar()
        self.assertEqual(self.watcher.esperar_item(registros + 1), self.servico)
        self.assertEqual(self.watcher.itens, [self.servico])
        self.assertEqual(self.clicar(["Ajuda", "Site do Desenvolvedor"]), "clique Site")

    def test_sair_pelo_menu(self):
        self.assertEqual(self.clicar(["Sair"]), "clique Sair")
        self.assertEqual(self.demo.encerramento(), (ENCERRAMENTO, "fim icone", 0))
        h.bombear(lambda: not self.watcher.itens)

    def test_sinal_do_fim_de_sessao_roda_a_saida(self):
        for numero in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sinal=numero.name):
                if numero != signal.SIGTERM:
                    registros = len(self.watcher.registros)
                    self.demo = Demo()
                    self.addCleanup(self.demo.matar)
                    self.demo.esperar_linha("menu pronto")
                    self.watcher.esperar_item(registros + 1)
                h.bombear(lambda: self.watcher.itens)
                h.bombear(self.demo.esperando)
                self.demo.sinal(numero)
                self.assertEqual(self.demo.encerramento(), (ENCERRAMENTO, "fim icone", 0))
                h.bombear(lambda: not self.watcher.itens)

    def test_menu_desenhado_como_um_hospedeiro(self):
        self.assertEqual(self.clicar(["Iniciar com o Windows"]), "clique Iniciar")
        self.atualizacao(self.menu.achar(["Iniciar com o Windows"])["id"], {"toggle-state": 1})
        destino = os.path.join(TELAS, "tray_demo.png")
        if os.path.exists(destino):
            os.remove(destino)
        h.renderizar(self.item, self.menu, destino, abrir=[("Ajuda",)])
        # The tray icon, a main-menu icon (24-bit with mask) and the submenu's icons are on screen.
        cores = [ICONE_BANDEJA, (0x80, 0x20, 0x20), AJUDA[1][1], AJUDA[2][1]]
        contagem = contar_cores(destino, cores)
        for cor in cores:
            self.assertGreater(contagem[cor], 20, f"{cor}: {contagem}")


class SemIconeTest(unittest.TestCase):
    """Where no icon can be shown, the loop still runs: the ready step, then SIGTERM ends it."""

    def rodar_sem_icone(self, env, motivo):
        demo = Demo(env=env)
        self.addCleanup(demo.matar)
        self.assertEqual(demo.proxima(), f"pronto sem_icone={motivo}")
        demo.esperar_linha("menu pronto")
        h.bombear(demo.esperando)
        demo.sinal(signal.SIGTERM)
        self.assertEqual(demo.encerramento(), (ENCERRAMENTO, f"fim {motivo}", 0))
        return demo

    def test_sem_barramento_de_sessao(self):
        with tempfile.TemporaryDirectory() as vazio, tempfile.TemporaryDirectory() as com_arquivo:
            # A "bus" that is a plain file is no bus; nor is an address that would start one.
            open(os.path.join(com_arquivo, "bus"), "w").close()
            casos = {
                "sem_endereco": dict(DBUS_SESSION_BUS_ADDRESS=None, XDG_RUNTIME_DIR=vazio),
                "bus_nao_e_socket": dict(DBUS_SESSION_BUS_ADDRESS=None,
                                         XDG_RUNTIME_DIR=com_arquivo),
                "sem_xdg_runtime_dir": dict(DBUS_SESSION_BUS_ADDRESS=None, XDG_RUNTIME_DIR=None),
                "autolaunch": dict(DBUS_SESSION_BUS_ADDRESS="autolaunch:", XDG_RUNTIME_DIR=vazio),
                "socket_inexistente": dict(
                    DBUS_SESSION_BUS_ADDRESS=f"unix:path={vazio}/nao-existe"),
            }
            for nome, mudancas in casos.items():
                with self.subTest(nome):
                    demo = self.rodar_sem_icone(ambiente(**mudancas), SEM_BARRAMENTO)
                    if nome == "socket_inexistente":
                        self.assertTrue(any(a.startswith(f"aviso: {SEM_BARRAMENTO}: ")
                                            for a in demo.avisos), demo.avisos)

    def test_sem_area_de_notificacao_nem_tela(self):
        conexao = h.sessao()
        self.rodar_sem_icone(ambiente(DISPLAY=None, WAYLAND_DISPLAY=None), SEM_AREA_NEM_TELA)
        self.assertIsNone(h.dono_do_nome(conexao, h.WATCHER))

    def test_area_chega_depois_com_tela(self):
        conexao = h.sessao()
        demo = Demo()
        self.addCleanup(demo.matar)
        self.assertEqual(demo.proxima(), "pronto icone")
        demo.esperar_aviso(AVISO_ESPERA_AREA)
        nome = f"org.kde.StatusNotifierItem-{demo.proc.pid}-1"
        h.bombear(lambda: h.dono_do_nome(conexao, nome) is not None)
        watcher = h.Watcher(conexao).iniciar()
        self.addCleanup(lambda: watcher.tem_nome and watcher.parar())
        self.assertEqual(watcher.esperar_item(), nome)
        self.assertEqual(demo.avisos.count(AVISO_ESPERA_AREA), 1)
        demo.sinal(signal.SIGTERM)
        self.assertEqual(demo.fim(), 0)

    def test_area_sem_tela_mostra_o_icone(self):
        watcher = h.Watcher(h.sessao()).iniciar()
        self.addCleanup(lambda: watcher.tem_nome and watcher.parar())
        demo = Demo(env=ambiente(DISPLAY=None, WAYLAND_DISPLAY=None))
        self.addCleanup(demo.matar)
        self.assertEqual(demo.proxima(), "pronto icone")
        watcher.esperar_item()
        demo.esperar_linha("menu pronto")
        h.bombear(demo.esperando)
        demo.sinal(signal.SIGTERM)
        self.assertEqual(demo.encerramento(), (ENCERRAMENTO, "fim icone", 0))

    def test_barramento_em_xdg_runtime_dir(self):
        # A bus found only as $XDG_RUNTIME_DIR/bus, as systemd's user session provides it.
        pasta = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, pasta)
        daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:path={pasta}/bus"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        endereco = daemon.stdout.readline().strip()
        conexao = Gio.DBusConnection.new_for_address_sync(
            endereco, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.addCleanup(lambda: conexao.is_closed() or conexao.close_sync(None))
        watcher = h.Watcher(conexao).iniciar()
        self.addCleanup(watcher.parar)
        demo = Demo(env=ambiente(DBUS_SESSION_BUS_ADDRESS=None, XDG_RUNTIME_DIR=pasta))
        self.addCleanup(demo.matar)
        self.assertEqual(demo.proxima(), "pronto icone")
        self.assertEqual(watcher.esperar_item(), f"org.kde.StatusNotifierItem-{demo.proc.pid}-1")
        demo.esperar_linha("menu pronto")
        # The bus goes away under the running tray: a warning, no crash, and it still ends well.
        daemon.terminate()
        h.bombear(lambda: any(a.startswith(f"aviso: {PERDIDA}") for a in demo.avisos))
        h.bombear(demo.esperando)
        demo.sinal(signal.SIGTERM)
        self.assertEqual(demo.encerramento(), (ENCERRAMENTO, f"fim {PERDIDA}", 0))


def main():
    global DEMO, TELAS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    DEMO, TELAS = sys.argv[1], sys.argv[2]
    os.makedirs(TELAS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
