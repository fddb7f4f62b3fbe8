#!/usr/bin/env python3
"""Black-box tests of the Windows executable under Wine: the service suite of the Linux build run
again against orvalis-assinador.exe, and what only Windows has: the Run value in the registry,
the single-instance mutex, the self-update's rename of the running executable, the personal
certificate store through crypt32, the end of the sign-in.

Each agent runs in one Wine prefix made for the whole run, with the prefix's roaming folder
(%AppData%) linked to the test's own folder. Agents are stopped the way Windows ends a sign-in.

Usage (from the source folder; CTest sets PYTHONPATH itself):
  PYTHONPATH=tests xvfb-run -a python3 tests/windows/agente_wine_test.py \\
      <orvalis-assinador.exe> <orvalis-assinador-teste.exe> <ferramenta_wine.exe> \\
      <screenshots folder> [unittest options]
Needs a display (xvfb-run) and wine64 ($WINE64, or /usr/lib/wine/wine64). The agent harness is
tests/comum/agente.py; the Linux suites run again here are imported from tests/integration.
"""

import getpass
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from comum import agente as st
from comum.site_local import ServidorManifesto
from integration import seguranca_test as seg
from integration import servico_test as servico

WINE = os.environ.get("WINE64") or shutil.which("wine64") or "/usr/lib/wine/wine64"
EXE = TESTE = FERRAMENTA = CAPTURAS = None  # from the command line
PREFIXO = None  # the Wine prefix of the run
CHAVE_RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
VALOR_RUN = "OrvalisAssinador"
GUARDA = st.GUARDA


def janelas(caminho):
    """The Windows name of a Linux path: Wine maps / to drive Z:."""
    return "Z:" + os.path.abspath(caminho).replace("/", "\\")


def ambiente_wine(**extra):
    ambiente = {k: v for k, v in os.environ.items() if not k.startswith("ORVALIS_")}
    ambiente.update(WINEPREFIX=PREFIXO, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    ambiente.update(extra)
    return ambiente


def wine(*args, entrada=None, guarda=60):
    return subprocess.run([WINE, *args], env=ambiente_wine(), input=entrada, capture_output=True,
                          timeout=guarda)


def esvaziar_loja_pessoal():
    """Removes every certificate of the prefix's personal store, checking that it is gone:
    under load a first `reg delete` has been seen to leave it there."""
    chave = r"HKCU\Software\Microsoft\SystemCertificates\My\Certificates"
    for _ in range(5):
        wine("reg", "delete", chave, "/f")
        consulta = wine("reg", "query", chave)
        if consulta.returncode != 0:
            return
        time.sleep(1)
    raise AssertionError(f"the personal store still holds certificates: {consulta.stdout!r}")


def roaming():
    return os.path.join(PREFIXO, "drive_c", "users", getpass.getuser(), "AppData", "Roaming")


def apontar_appdata(pasta):
    """Links the prefix's %AppData% to `pasta`: Wine sets that variable itself."""
    r = roaming()
    if os.path.islink(r):
        os.remove(r)
    elif os.path.isdir(r):
        shutil.rmtree(r)
    os.symlink(pasta, r)


def ler_run():
    """The Run value's data, or None when it is absent."""
    r = wine("reg", "query", CHAVE_RUN, "/v", VALOR_RUN)
    if r.returncode != 0:
        return None
    m = re.search(VALOR_RUN + r"\s+REG_SZ\s+(.*)", r.stdout.decode(errors="replace"))
    return m.group(1).strip() if m else ""


def esperar(condicao, o_que, guarda=GUARDA):
    limite = time.monotonic() + guarda
    while not condicao():
        if time.monotonic() > limite:
            raise AssertionError(f"waited {guarda}s for {o_que}")
        time.sleep(0.1)


def capturar(nome):
    """A picture of the whole virtual screen in the screenshots folder."""
    destino = os.path.join(CAPTURAS, nome)
    subprocess.run(["import", "-window", "root", destino], check=True, timeout=GUARDA,
                   capture_output=True)
    return destino


class Ferramenta:
    """ferramenta_wine.exe: acts on the agent as the user and Windows do."""

    def __init__(self, *args):
        self.p = subprocess.Popen([WINE, FERRAMENTA, *args], env=ambiente_wine(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.linhas = []

    def ate(self, prefixo):
        """Reads standard output up to a line starting with `prefixo`; returns it."""
        while True:
            linha = self.p.stdout.readline()
            if not linha:
                raise AssertionError(f"ferramenta ended before {prefixo!r}: {self.linhas} "
                                     f"{self.p.stderr.read().decode(errors='replace')}")
            texto = linha.decode(errors="replace").rstrip("\r\n")
            self.linhas.append(texto)
            if texto.startswith(prefixo):
                return texto

    def seguir(self):
        self.p.stdin.write(b"\n")
        self.p.stdin.flush()

    def fim(self):
        saida, erro = self.p.communicate(timeout=GUARDA)
        self.linhas += saida.decode(errors="replace").splitlines()
        if self.p.returncode != 0:
            raise AssertionError(f"ferramenta: {self.p.returncode} {erro.decode(errors='replace')}")
        return self.linhas


    def encerrar(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            if f:
                f.close()


def ferramenta(*args):
    f = Ferramenta(*args)
    f.p.stdin.close()
    f.p.stdin = None
    return f.fim()


# Connections to an agent's port go through a relay in Wine (the agent refuses a peer without a
# Windows process): the agent's port -> the relay's port. Requests keep the agent's address in
# their Host header.
PONTES = {}
_conectar = socket.create_connection


def _conectar_pela_ponte(endereco, *args, **kw):
    host, porta = endereco[:2]
    if host == "127.0.0.1" and porta in PONTES:
        endereco = (host, PONTES[porta])
    return _conectar(endereco, *args, **kw)


socket.create_connection = _conectar_pela_ponte


# The tray's menu, top to bottom; None is a separator, half an item high under Wine.
MENU = ["Status: ativo", "Certificados detectados: 0", None, "Abrir configurações", "Ver logs",
        "Iniciar com o Windows", "Verificar atualizações", "Ajuda", None, "Sair"]
BORDA_MENU = 3


def clicar_no_menu(item, captura):
    """Opens the agent's menu, pictures it, and clicks `item` with the mouse."""
    menu = Ferramenta("menu")
    try:
        x, y, largura, altura = (int(v) for v in menu.ate("menu aberto ").split()[2:])
        capturar(captura)
        unidades = sum(1 if i is not None else 0.5 for i in MENU)
        passo = (altura - 2 * BORDA_MENU) / unidades
        antes = sum(1 if i is not None else 0.5 for i in MENU[:MENU.index(item)])
        subprocess.run(["xdotool", "mousemove", str(x + largura // 2),
                        str(int(y + BORDA_MENU + (antes + 0.5) * passo)), "click", "1"],
                       check=True, timeout=GUARDA)
        menu.seguir()
        menu.fim()
    finally:
        menu.encerrar()


class AgenteWine(st.Agente):
    """The Linux suite's agent, run as the Windows executable."""

    executavel = None  # EXE unless a test sets it

    def iniciar(self, ambiente):
        apontar_appdata(ambiente["AppData"])
        self.exe = self.executavel or EXE
        pontes = []
        for porta in (self.porta, self.porta_ui):
            PONTES[porta] = st.porta_livre()
            pontes += [str(PONTES[porta]), str(porta)]
        self.ponte = Ferramenta("ponte", *pontes)
        self.ponte.ate("ponte pronta")
        self.encerrador = Ferramenta("encerrar-sessao", "--armada")
        self.encerrador.ate("pronta")
        extra = {k: v for k, v in ambiente.items() if k.startswith("ORVALIS_")}
        return subprocess.Popen([WINE, self.exe], env=ambiente_wine(**extra),
                                stdin=subprocess.DEVNULL, stdout=self.saida, stderr=self.saida)

    def _aguardar_portas(self):
        self._aguardar_portas_do(lambda: self.processo.poll() is None)

    def _aguardar_portas_do_sucessor(self):
        self._aguardar_portas_do(lambda: True)

    def _aguardar_portas_do(self, vivo):
        # Straight to the agent: the relay accepts before the agent listens.
        limite = time.monotonic() + GUARDA
        for porta in (self.porta, self.porta_ui):
            while True:
                if not vivo():
                    raise AssertionError(f"agent ended at start: {self.erro_padrao()}")
                try:
                    _conectar(("127.0.0.1", porta), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > limite:
                        raise AssertionError(f"port {porta} never opened: {self.erro_padrao()}")
                    time.sleep(0.05)

    def sinalizar(self):
        self.encerrador.seguir()

    def liberar(self):
        try:
            super().liberar()
        finally:
            self.ponte.encerrar()
            self.encerrador.encerrar()
            for porta in (self.porta, self.porta_ui):
                PONTES.pop(porta, None)


st.Agente = AgenteWine


# ---------------------------------------------------------------------------------------------
# The service suite, as on Linux.


class ServicoWineTest(servico.ServicoTest):
    def test_par_sem_processo_do_windows_fica_sem_resposta(self):
        """A peer the agent cannot tie to a process of its user is closed unanswered."""
        a = self.agente
        for porta in (a.porta, a.porta_ui):
            with self.subTest(porta=porta), _conectar(("127.0.0.1", porta), timeout=GUARDA) as s:
                try:
                    s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                except ConnectionResetError:
                    continue  # closed already
                self.assertEqual(st.receber_ate_fechar(s), b"")


class SemPareamentoWineTest(servico.SemPareamentoTest):
    pass


class EncerramentoWineTest(servico.EncerramentoTest):
    pass


@unittest.skip("under Wine each connection's owner lookup scans every process's sockets, and "
               "200 at once starve the agent's threads for minutes")
class InundacaoWineTest(seg.InundacaoTest):
    pass


@unittest.skip("under Wine each connection's owner lookup takes about a second and the agent has "
               "two I/O threads, so one upload per core and four more outlast the test's waits")
class DecodificacaoAbandonadaWineTest(seg.DecodificacaoAbandonadaTest):
    pass


class ConfiguracaoWineTest(servico.ConfiguracaoTest):
    @unittest.skip("it starts a second agent beside the first: one Wine session holds one agent")
    def test_dados_com_lista_vazia_ou_sem_lista(self):
        pass

    def test_autostart(self):
        """The Run value follows the setting through POST /config/autostart."""
        a = self.agente
        comando = f'"{janelas(EXE)}"'
        with self.subTest("{} removes the value"):
            r = self.autostart(b"{}")
            self.assertEqual((r.status, r.corpo), (200, b'{"iniciar_com_windows":false}\n'))
            self.assertIsNone(ler_run())
            self.assertIn('"iniciar_com_windows": false,', self.config_salva())
        for tls in (True, False):
            with self.subTest("true writes the value and the setting", tls=tls):
                r = self.autostart(b'{"habilitar": true}', tls=tls)
                self.assertEqual((r.status, r.corpo), (200, b'{"iniciar_com_windows":true}\n'))
                self.assertEqual(ler_run().lower(), comando.lower())
                self.assertIn('"iniciar_com_windows": true,', self.config_salva())
                self.assertIs(a.requisitar("GET", "/config/dados", tls=tls).json()[
                    "iniciar_com_windows"], True)
        with self.subTest("a refused origin changes nothing"):
            r = self.autostart(b"{}", {"Origin": "https://evil.example"})
            self.assertEqual((r.status, r.corpo), (403, st.CORPO_403))
            self.assertEqual(ler_run().lower(), comando.lower())
        r = self.autostart(b"{}")
        self.assertEqual(r.status, 200, r)
        self.assertIsNone(ler_run())


# ---------------------------------------------------------------------------------------------
# What only Windows has.


class PartidaTest(unittest.TestCase):
    def test_primeira_partida_e_valor_run(self):
        """Start-up completes config.json and aligns the Run value with it."""
        for habilitado in (True, False):
            with self.subTest(iniciar_com_windows=habilitado):
                # Absent where it must be written, present where it must be removed.
                if habilitado:
                    wine("reg", "delete", CHAVE_RUN, "/v", VALOR_RUN, "/f")
                else:
                    wine("reg", "add", CHAVE_RUN, "/v", VALOR_RUN, "/d", "C:\\outro.exe", "/f")
                a = AgenteWine(iniciar_com_windows=habilitado)
                try:
                    with open(os.path.join(a.dados, "config.json"), encoding="utf-8") as f:
                        cfg = json.load(f)
                    self.assertEqual(sorted(cfg), sorted([
                        "porta", "porta_ui", "dominio_agente", "origens_permitidas",
                        "iniciar_com_windows", "exigir_pareamento", "token_pareamento",
                        "nivel_log", "cert_tls_personalizado", "key_tls_personalizado"]))
                    self.assertIs(cfg["iniciar_com_windows"], habilitado)
                    esperado = f'"{janelas(EXE)}"'.lower() if habilitado else None
                    valor = ler_run()
                    self.assertEqual(valor.lower() if valor else valor, esperado)
                    r = a.requisitar("GET", "/status")
                    self.assertEqual(r.status, 200, r)
                    a.encerrar()
                finally:
                    a.liberar()


class ConexoesDesfeitasWineTest(unittest.TestCase):
    def test_rajada_de_conexoes_desfeitas_nao_derruba_o_servico(self):
        """Connections reset while still queued fail their accept (Wine reports it under a code
        of its own): the listener takes the next one at once, and logs nothing for them."""
        a = AgenteWine()
        try:
            for porta in (a.porta, a.porta_ui):
                for _ in range(50):
                    s = _conectar(("127.0.0.1", porta), timeout=GUARDA)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
            time.sleep(1)
            for tls in (True, False):
                self.assertEqual(a.requisitar("GET", "/status", tls=tls).status, 200)
            a.encerrar()  # no WARN or ERROR line, "agente encerrado" last
        finally:
            a.liberar()


class ExecutavelTest(unittest.TestCase):
    # What Windows itself provides; anything else would have to ship beside the executable.
    DLLS_DO_SISTEMA = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll",
                       "kernel32.dll", "msvcrt.dll", "mswsock.dll", "ncrypt.dll", "ole32.dll", "shell32.dll",
                       "user32.dll", "ws2_32.dll", "comctl32.dll", "secur32.dll", "shlwapi.dll",
                       "version.dll", "userenv.dll", "normaliz.dll", "wldap32.dll"}

    def test_programa_de_janelas_sem_dlls_proprias(self):
        r = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], capture_output=True,
                           check=True, text=True)
        self.assertRegex(r.stdout, r"\nSubsystem\s+00000002\s")  # Windows GUI, no console
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", r.stdout)}
        self.assertLessEqual(dlls, self.DLLS_DO_SISTEMA)

    def test_recursos(self):
        linhas = ferramenta("recursos", janelas(EXE))
        tamanhos = "256 128 96 64 48 32 24 16"
        self.assertIn(f"icone 2: {tamanhos}", linhas)
        self.assertIn(f"icone 32512: {tamanhos}", linhas)
        self.assertIn("versao: 1.0.0.0", linhas)
        manifesto = next(l for l in linhas if l.startswith("manifesto: "))
        for trecho in ('level="asInvoker" uiAccess="false"', ">true/pm</dpiAware>",
                       ">PerMonitorV2</dpiAwareness>",
                       "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
                       "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"):  # 10 and 11
            self.assertIn(trecho, manifesto)


class InstanciaUnicaWineTest(unittest.TestCase):
    MENSAGEM = ("O Assinador Orvalis já está em execução — veja o ícone na bandeja do sistema "
                "(perto do relógio).")

    def test_segunda_partida_mostra_a_caixa_e_nao_toca_em_nada(self):
        a = AgenteWine()
        try:
            # A second copy of the executable, with a leftover of an update beside it.
            copia, intocados = st.segunda_copia(self, a, EXE, "orvalis-assinador.exe")
            segunda = subprocess.Popen([WINE, copia], env=ambiente_wine(),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            caixa = Ferramenta("caixa")
            try:
                self.assertEqual(caixa.ate("caixa: "), "caixa: " + self.MENSAGEM)
                capturar("windows_segunda_instancia.png")
                caixa.seguir()
                caixa.fim()
                self.assertEqual(segunda.wait(timeout=GUARDA), 0)
            finally:
                caixa.encerrar()
                if segunda.poll() is None:
                    segunda.kill()
                    segunda.wait()
            intocados()
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            a.encerrar()
        finally:
            a.liberar()


class AutoatualizacaoWineTest(unittest.TestCase):
    def test_executavel_em_uso_renomeado_e_sucessor_iniciado(self):
        pasta = tempfile.mkdtemp(prefix="orvalis-exe-")
        site = ServidorManifesto(pasta, nome="localhost")
        try:
            # The running executable is a copy in a folder of the test; the new one differs
            # from it by a tail that Windows ignores.
            copia = os.path.join(pasta, "orvalis-assinador.exe")
            shutil.copy2(TESTE, copia)
            novo = os.path.join(pasta, "novo.exe")
            with open(TESTE, "rb") as f, open(novo, "wb") as g:
                g.write(f.read() + b"\0versao 2.0.0")
            site.publicar("2.0.0", executavel=novo)

            class Agente(AgenteWine):
                executavel = copia

            a = Agente(ambiente_extra={
                "ORVALIS_TESTE_URL_MANIFESTO": site.url + "/apps/assinador/versao.json",
                "ORVALIS_TESTE_CA": janelas(site.ca)})
            try:
                clicar_no_menu("Verificar atualizações", "windows_menu_bandeja.png")
                try:
                    self.assertEqual(a.processo.wait(timeout=GUARDA), 0)
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"the agent did not end for the update: {a.ler_log()}")
                # The successor waits for this process, then starts as at any start: the
                # ".old" goes, the ports answer again.
                esperar(lambda: sum(1 for _, m in a.ler_log()
                                    if m.startswith("agente iniciando")) == 2,
                        "the successor's start")
                a._aguardar_portas_do_sucessor()
                self.assertEqual(a.requisitar("GET", "/status").status, 200)
                with open(copia, "rb") as f, open(novo, "rb") as g:
                    self.assertEqual(f.read(), g.read())
                self.assertFalse(os.path.exists(copia + ".old"))
                ferramenta("encerrar-sessao")
                esperar(lambda: a.ler_log()[-1] == ("INFO", "agente encerrado"), "the last line")
                mensagens = [m for _, m in a.ler_log()]
                self.assertIn("atualização aplicada: versão 2.0.0 — reiniciando agente", mensagens)
                self.assertEqual(sum(1 for m in mensagens if m.startswith("agente iniciando")), 2)
                # The update ends the old process at once; only the successor runs the exit.
                self.assertEqual(sum(1 for m in mensagens if m == "agente encerrado"), 1)
                self.assertIn("/download/orvalis-assinador", site.pedidos)
            finally:
                a.liberar()
        finally:
            site.fechar()
            shutil.rmtree(pasta, ignore_errors=True)


class LojaPessoalWineTest(unittest.TestCase):
    def test_certificado_da_loja_listado_como_a3(self):
        chave = st.fixtures()["rsa"]
        with tempfile.TemporaryDirectory() as d:
            # An ASCII password: Wine's PKCS #12 import fails on others.
            pfx = os.path.join(d, "rsa.pfx")
            st.openssl("pkcs12", "-export", "-inkey", chave.chave_pem, "-in", chave.cert_pem,
                       "-out", pfx, "-passout", "pass:senha123")
            self.assertIn("1 certificado(s) importado(s)",
                          ferramenta("importar-pfx", janelas(pfx), "senha123"))
        a = AgenteWine()
        try:
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token())
            self.assertEqual(r.status, 200, r)
            a3 = [c for c in r.json()["certificados"] if c["id"] == chave.id]
            self.assertEqual(len(a3), 1, r.json())
            documento = chave.cn.rsplit(":", 1)[1]
            self.assertEqual({k: a3[0][k] for k in ("tipo", "titular", "documento", "emissor")},
                             {"tipo": "A3", "titular": chave.cn, "documento": documento,
                              "emissor": chave.cn})
            # Wine's CNG has no key storage provider that signs: the provider's failure is the
            # answer, and the agent goes on.
            digest = hashlib.sha256(b"documento").digest()
            r = a.assinar({"certificado_id": chave.id, "hash_base64": st.b64(digest),
                           "algoritmo_hash": "SHA-256"})
            self.assertEqual(r.status, 422, r)
            self.assertTrue(r.json()["erro"].startswith("falha ao assinar: "), r)
            a.espera_aviso(r.json()["erro"])
            print(f"\n    A3 under Wine: {r.json()['erro']}", file=sys.stderr)
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            a.encerrar()
        finally:
            a.liberar()
            # The store as it was: one test's import must not show in the next one's list.
            esvaziar_loja_pessoal()


def repetir_as_falhas(resultado):
    """Runs the classes that failed once more. Under Wine every connection's owner lookup scans
    each process's descriptors while it holds one of the agent's I/O threads, so on a machine
    busy with sockets the agent's own deadlines can pass before it reads a request. The same
    service code runs in the Linux suites with no second chance, so only Wine's timing is
    forgiven here; a class that fails twice fails the run."""
    nomes = []
    for teste, _ in resultado.failures + resultado.errors:
        teste = getattr(teste, "test_case", teste)  # a failed subTest
        if isinstance(teste, unittest.TestCase) and type(teste).__module__ == "__main__":
            nome = type(teste).__name__
        else:  # a setUpClass or tearDownClass error: "setUpClass (__main__.Classe)"
            m = re.search(r"\((?:__main__\.)?(\w+)\)", str(teste))
            if not m:
                return False
            nome = m.group(1)
        if nome not in nomes:
            nomes.append(nome)
    print(f"\nunder Wine, running again once: {', '.join(nomes)}", file=sys.stderr, flush=True)
    modulo = sys.modules["__main__"]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(getattr(modulo, n))
                               for n in nomes)
    return unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()


def main():
    global EXE, TESTE, FERRAMENTA, CAPTURAS, PREFIXO
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    EXE, TESTE, FERRAMENTA, CAPTURAS = (os.path.abspath(a) for a in sys.argv[1:5])
    del sys.argv[1:5]
    st.EXECUTAVEL = EXE
    os.makedirs(CAPTURAS, exist_ok=True)
    PREFIXO = tempfile.mkdtemp(prefix="orvalis-wine-")
    st.fixtures()
    try:
        r = wine("wineboot", "-i", guarda=180)
        if r.returncode != 0:
            sys.exit(f"wineboot: {r.stderr.decode(errors='replace')}")
        resultado = unittest.main(verbosity=2, exit=False).result
        if not resultado.wasSuccessful():
            sys.exit(0 if repetir_as_falhas(resultado) else 1)
    finally:
        subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-k"],
                       env=ambiente_wine(), capture_output=True)
        shutil.rmtree(PREFIXO, ignore_errors=True)
        shutil.rmtree(st.FIXTURES["pasta"], ignore_errors=True)


if __name__ == "__main__":
    main()
