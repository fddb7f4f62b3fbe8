#!/usr/bin/env python3
"""Black-box tests of what a hostile local process or web page can do to the running agent:
reach it as another OS user, flood it before any guard, leave its secrets in memory, or hold
its I/O threads with costly signatures. The agent harness is tests/comum/agente.py.

Usage (from the source folder; CTest sets PYTHONPATH itself):
  PYTHONPATH=tests python3 tests/integration/seguranca_test.py <path to orvalis-assinador> \\
      [unittest options]
"""

import base64
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from comum import agente as s

USUARIO_ESTRANHO = 65534  # nobody: cannot read the agent's files, and is not its user
MIB = 1 << 20


def como_root():
    return os.geteuid() == 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for linha in f:
            if linha.startswith("VmRSS:"):
                return int(linha.split()[1])
    return 0


class PicoDeMemoria:
    """The agent's resident memory at rest and its peak while the block runs, sampled every
    20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.repouso = self.maximo = rss_kib(pid)
        self._parar = threading.Event()
        self._medidor = threading.Thread(target=self._medir)

    def _medir(self):
        while not self._parar.is_set():
            self.maximo = max(self.maximo, rss_kib(self.pid))
            time.sleep(0.02)

    def __enter__(self):
        self._medidor.start()
        return self

    def __exit__(self, *_):
        self._parar.set()
        self._medidor.join()

    def conferir(self, caso, crescimento_kib):
        """Measured as growth: a sanitizer build starts far above a release one."""
        print(f"\n  resident memory: {self.repouso} KiB at rest, {self.maximo} KiB at most",
              file=sys.stderr)
        caso.assertLess(self.maximo - self.repouso, crescimento_kib,
                        f"resident memory went from {self.repouso} to {self.maximo} KiB")


def receber_resposta(sock):
    """One answer on a connection kept open: its header block and its body, by Content-Length."""
    dados = s.receber_cabecalho(sock)
    cabecalho, _, corpo = dados.partition(b"\r\n\r\n")
    tamanho = re.search(rb"\r\ncontent-length: *(\d+)", cabecalho, re.I)
    falta = int(tamanho.group(1)) - len(corpo) if tamanho else 0
    while falta > 0:
        parte = sock.recv(falta)
        if not parte:
            break
        corpo += parte
        falta -= len(parte)
    return cabecalho, corpo


def bytes_na_memoria(pid, agulhas):
    """Which of `agulhas` occur anywhere in the process's readable memory."""
    achadas = set()
    maior = max(len(a) for a in agulhas)
    with open(f"/proc/{pid}/maps") as mapas, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for linha in mapas:
            campos = linha.split()
            inicio, fim = (int(x, 16) for x in campos[0].split("-"))
            if not campos[1].startswith("r") or (len(campos) > 5 and campos[5] == "[vvar]"):
                continue
            # Huge reservations (a sanitizer's shadow memory) hold no data of the program's.
            if fim - inicio > (1 << 30):
                continue
            resto = b""
            pos = inicio
            while pos < fim:
                n = min(16 * MIB, fim - pos)
                try:
                    mem.seek(pos)
                    bloco = mem.read(n)
                except (OSError, ValueError, OverflowError):
                    break
                janela = resto + bloco
                for a in agulhas:
                    if a in janela:
                        achadas.add(a)
                resto = janela[-(maior - 1):]
                pos += n
    return achadas


class OutroUsuarioTest(unittest.TestCase):
    """A process of another OS user is closed on both ports before a byte is read or answered;
    the agent's own user is served as before."""

    @unittest.skipUnless(como_root(), "needs root to run a client as another user")
    def test_outro_usuario_nao_chega_a_nada(self):
        a = s.Agente()
        try:
            roteiro = (
                "import socket,sys\n"
                "r=[]\n"
                "for e in sys.argv[1:]:\n"
                "    h,p=e.rsplit(':',1)\n"
                "    c=socket.create_connection((h,int(p)),timeout=10)\n"
                "    try:\n"
                "        c.sendall(b'GET /config/dados HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n')\n"
                "    except OSError:\n"
                "        pass\n"
                "    d=b''\n"
                "    try:\n"
                "        while True:\n"
                "            x=c.recv(65536)\n"
                "            if not x: break\n"
                "            d+=x\n"
                "    except OSError:\n"
                "        pass\n"
                "    r.append(len(d))\n"
                "print(*r)\n")
            # Debian's own interpreter: the other user must be able to run it.
            # Both ports, both loopback addresses, and many times over: the log gets one line
            # per listener for the whole burst, so refusals cannot push its history out.
            alvos = [f"{h}:{p}" for h in ("127.0.0.1", "::1") for p in (a.porta, a.porta_ui)] * 25
            r = subprocess.run(["/usr/bin/python3", "-c", roteiro, *alvos],
                               user=USUARIO_ESTRANHO, group=USUARIO_ESTRANHO, extra_groups=[],
                               capture_output=True, timeout=s.GUARDA, cwd="/")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().split(), ["0"] * len(alvos))
            for _ in range(2):
                a.espera_aviso("conexão recusada: ", prefixo=True)

            # The agent's own user, on both ports, is unaffected.
            for tls in (True, False):
                d = a.requisitar("GET", "/config/dados", tls=tls)
                self.assertEqual(d.status, 200)
                self.assertEqual(d.json()["token_pareamento"], s.TOKEN)
            linhas = a.parar()
            recusas = [m for n, m in linhas if n == "WARN" and m.startswith("conexão recusada")]
            self.assertEqual(len(recusas), 2, recusas)
            for m in recusas:
                self.assertRegex(m, rf"^conexão recusada: (127\.0\.0\.1|\[::1\]):\d+ pertence a "
                                    rf"outro usuário do sistema \(id {USUARIO_ESTRANHO}\)$")
            a.conferir_log(linhas)
        finally:
            a.liberar()


class PortaDeOutroProgramaTest(unittest.TestCase):
    """When another program holds the plain-HTTP port, pages it serves from that origin are
    strangers to the API on the HTTPS port."""

    def test_origem_da_porta_alheia_recusada(self):
        a = s.Agente(ocupar_porta_ui=True)
        try:
            alheia = f"http://127.0.0.1:{a.porta_ui}"
            propria = f"https://127.0.0.1:{a.porta}"
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token(Origin=alheia))
            self.assertEqual(r.status, 403, r)
            self.assertEqual(r.corpo, s.CORPO_403)
            self.assertIsNone(r.cabecalhos.get("Access-Control-Allow-Origin"))
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token(Origin=propria))
            self.assertEqual(r.status, 200, r)
            linhas = a.parar()
            self.assertIn(("ERROR", f"interface local de configurações encerrou com erro: listen tcp "
                                    f"127.0.0.1:{a.porta_ui}: bind: address already in use"), linhas)
        finally:
            a.liberar()


    def test_localhost_de_outro_programa_nao_vale(self):
        """A program holding [::1] at the agent's port answers browsers for "localhost" there:
        that name, in Host or Origin, no longer reaches the agent's data."""
        a = s.Agente(ocupar_ipv6_ui=True)
        try:
            nome = f"localhost:{a.porta_ui}"
            r = a.requisitar("GET", "/config/dados", cabecalhos={"Host": nome}, tls=False)
            self.assertEqual(r.status, 421, r)
            r = a.requisitar("GET", "/config/dados", cabecalhos={"Host": f"127.0.0.1:{a.porta_ui}"},
                             tls=False)
            self.assertEqual(r.status, 200, r)
            r = a.requisitar("GET", "/certificados",
                             cabecalhos=a.com_token(Origin=f"http://{nome}"))
            self.assertEqual(r.status, 403, r)
            # The HTTPS port's [::1] is the agent's own: there "localhost" still works.
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token(
                Origin=f"https://localhost:{a.porta}", Host=f"localhost:{a.porta}"))
            self.assertEqual(r.status, 200, r)
            a.espera_aviso(f"http: [::1]:{a.porta_ui} já está em uso por outro programa; o nome "
                           f"localhost não será aceito nesta porta")
            a.encerrar()
        finally:
            a.liberar()

    def test_agente_atende_tambem_em_ipv6(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        a = s.Agente()
        try:
            for porta, tls in ((a.porta, True), (a.porta_ui, False)):
                sock = socket.create_connection(("::1", porta), timeout=s.GUARDA)
                if tls:
                    sock = s.CLIENTE_TLS.wrap_socket(sock)
                sock.sendall(f"GET /status HTTP/1.1\r\nHost: localhost:{porta}\r\n"
                             f"Connection: close\r\n\r\n".encode())
                self.assertTrue(s.receber_ate_fechar(sock).startswith(b"HTTP/1.1 200 "))
                sock.close()
                a.contar("GET", "/status")
            a.encerrar()
        finally:
            a.liberar()


class DecodificacaoAbandonadaTest(unittest.TestCase):
    """PFX files are opened one per core at a time, a few more wait, and those whose clients
    have gone are never opened."""

    def test_uploads_abandonados_nao_sao_abertos(self):
        pasta = tempfile.mkdtemp(prefix="orvalis-iter-")
        a = s.Agente()
        try:
            f = s.fixtures()
            arquivo = os.path.join(pasta, "lento.pfx")
            s.openssl("pkcs12", "-export", "-inkey", f["ec"].chave_pem, "-in", f["ec"].cert_pem,
                      "-out", arquivo, "-passout", "pass:" + s.SENHA_PFX, "-iter", "1000000",
                      "-maciter")
            with open(arquivo, "rb") as arq:
                corpo = s.corpo_json({"pfx_base64": s.b64(arq.read()), "senha": s.SENHA_PFX})
            pedido = (f"POST /certificados/a1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      f"X-Pairing-Token: {a.token}\r\nContent-Type: application/json\r\n"
                      f"Content-Length: {len(corpo)}\r\n\r\n").encode() + corpo
            # As many clients as fit, running or waiting, send the costly file; once the
            # agent has taken them all, they leave.
            nucleos = s.nucleos_disponiveis()
            clientes = [s.conectar(a.porta_ui, False) for _ in range(nucleos + 4)]
            for sock in clientes:
                sock.sendall(pedido)
            time.sleep(0.5)
            for sock in clientes:
                sock.close()
            a.contar("POST", "/certificados/a1", len(clientes))
            # Still answering meanwhile.
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            # Long enough for every file to be opened, had the waiting ones not been dropped.
            time.sleep(6)
            linhas = a.parar()
            abertos = sum(1 for _, m in linhas if m.startswith("certificado A1 carregado em memória"))
            self.assertLessEqual(abertos, nucleos, linhas)
            # Refusals for lack of room answer a client that is gone: no lines for them.
            a.espera_linha(r"certificado A1 carregado em memória: .*", vezes=abertos)
            a.conferir_log(linhas)
        finally:
            a.liberar()
            shutil.rmtree(pasta, ignore_errors=True)


class InundacaoTest(unittest.TestCase):
    """Many clients sending the largest bodies without a token: the agent reads none of them,
    stays small, and keeps answering."""

    def test_corpos_enormes_sem_token(self):
        if s.sob_tsan():
            self.skipTest("ThreadSanitizer's cost and shadow memory make this flood's "
                          "deadlines and memory bound meaningless")
        # AddressSanitizer keeps freed blocks aside (up to 256 MiB) to catch late uses; that
        # would be counted here as memory the agent holds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        a = s.Agente(ambiente_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=0"})
        try:
            conexoes, tamanho = 200, s.LIMITE_A1
            cabecalho = (f"POST /certificados/a1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         f"Content-Type: application/json\r\nContent-Length: {tamanho}\r\n\r\n"
                         ).encode()
            bloco = b"A" * 65536
            respostas = []
            trava = threading.Lock()

            def inundar(tls):
                sock = None
                try:
                    sock = s.conectar(a.porta if tls else a.porta_ui, tls)
                    sock.sendall(cabecalho)
                    enviados = 0
                    while enviados < tamanho:
                        sock.sendall(bloco)
                        enviados += len(bloco)
                except OSError:
                    pass
                finally:
                    if sock is not None:
                        resposta = b""
                        try:
                            resposta = s.receber_ate_fechar(sock, guarda=5)
                        except OSError:
                            pass
                        with trava:
                            respostas.append(resposta)
                        sock.close()

            with PicoDeMemoria(a.processo.pid) as memoria:
                threads = [threading.Thread(target=inundar, args=(i % 2 == 0,))
                           for i in range(conexoes)]
                for t in threads:
                    t.start()
                # Served meanwhile.
                time.sleep(0.3)
                st = a.requisitar("GET", "/status")
                self.assertEqual(st.status, 200)
                for t in threads:
                    t.join(s.GUARDA * 3)
            # A release build stays under 100 MiB in all.
            memoria.conferir(self, 48 * 1024)
            # Each was refused by the pairing guard from its headers alone.
            recusas = sum(1 for r in respostas if r.startswith(b"HTTP/1.1 401 "))
            self.assertEqual(recusas, conexoes)
            a.contar("POST", "/certificados/a1", conexoes)
            a.encerrar()
        finally:
            a.liberar()

    def test_enquadramento_sem_fim_sem_token(self):
        """Chunked bodies whose framing never ends (a chunk-size line, an extension, a
        trailer), sent as fast as the loopback takes them: the agent holds none of it, closes
        each connection soon after its refusal, and keeps answering."""
        if s.sob_tsan():
            self.skipTest("ThreadSanitizer's shadow memory makes the memory bound meaningless")
        asan = os.environ.get("ASAN_OPTIONS", "")
        a = s.Agente(ambiente_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=0"})
        try:
            enquadramentos = [("chunk size", b"0", b"0" * 65536),
                              ("extension", b"1;x=", b"a" * 65536),
                              ("trailer", b"0\r\nX-Fim: ", b"a" * 65536)]
            resultados = []
            trava = threading.Lock()

            def inundar(nome, inicio, bloco, tls):
                sock = s.conectar(a.porta if tls else a.porta_ui, tls)
                fim = time.monotonic() + s.GUARDA
                fechada = False
                try:
                    sock.sendall(b"POST /certificados/a1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n" + inicio)
                    while time.monotonic() < fim:
                        sock.sendall(bloco)
                except OSError:
                    fechada = True
                finally:
                    sock.close()
                with trava:
                    resultados.append((nome, tls, fechada))

            with PicoDeMemoria(a.processo.pid) as memoria:
                threads = [threading.Thread(target=inundar, args=(*e, tls))
                           for e in enquadramentos for tls in (True, False) for _ in range(2)]
                for th in threads:
                    th.start()
                time.sleep(0.3)
                self.assertEqual(a.requisitar("GET", "/status").status, 200)
                for th in threads:
                    th.join(s.GUARDA * 2)
            memoria.conferir(self, 48 * 1024)
            # Closed by the agent, not left open until the client gave up.
            self.assertEqual(sorted(r for r in resultados if not r[2]), [])
            self.assertEqual(len(resultados), len(threads))
            a.contar("POST", "/certificados/a1", len(threads))
            a.encerrar()
        finally:
            a.liberar()

    def test_corpos_da_configuracao_fora_do_orcamento(self):
        """Callers without a token or an Origin start bodies for the start-at-login switch and
        trickle them: 50 declared at 1 MiB (its old limit, which took the whole budget of bodies
        in flight), refused at once, and 50 declared at its limit, held open. A paired A1 upload
        and signatures are served meanwhile."""
        a = s.Agente()
        abertas = []
        try:
            def comecar(tamanho, tls):
                sock = s.conectar(a.porta if tls else a.porta_ui, tls)
                abertas.append(sock)
                sock.sendall(f"POST /config/autostart HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             f"Content-Type: application/json\r\nContent-Length: {tamanho}"
                             f"\r\n\r\n{{".encode())
                return sock

            acima = [comecar(MIB, i % 2 == 0) for i in range(50)]
            for i in range(50):
                comecar(s.LIMITE_CONFIG, i % 2 == 0)
            time.sleep(0.5)  # every body begun, and the agent waiting for the rest

            f = s.fixtures()
            r = a.carregar_a1({"pfx_base64": s.b64(f["ec"].pfx), "senha": s.SENHA_PFX})
            self.assertEqual(r.status, 200, r)
            self.assertEqual(r.json()["id"], f["ec"].id)
            for tls in (True, False):
                r = a.assinar({"certificado_id": f["ec"].id,
                               "hash_base64": s.b64(b"\x01" * 32), "algoritmo": "sha256"},
                              tls=tls)
                self.assertEqual(r.status, 200, r)
                self.assertTrue(f["ec"].verifica(b"\x01" * 32, base64.b64decode(
                    r.json()["assinatura_base64"]), "sha256"))

            # The answer a body over the limit always got, and the connection closed.
            erro = s.ERRO_CORPO + "http: request body too large"
            for sock in acima:
                resposta = s.receber_ate_fechar(sock)
                self.assertTrue(resposta.startswith(b"HTTP/1.1 400 "), resposta[:200])
                self.assertIn(b"\r\nConnection: close\r\n", resposta)
                self.assertTrue(resposta.endswith(b"\r\n\r\n" + s.erro_exato(erro)),
                                resposta[-200:])
                a.espera_aviso(erro)
            a.contar("POST", "/config/autostart", len(acima))
            for sock in abertas:
                sock.close()
            abertas.clear()
            a.encerrar()
        finally:
            for sock in abertas:
                sock.close()
            a.liberar()

    def agente_para_medir_memoria(self):
        """An agent whose resident memory means what it holds: without ThreadSanitizer's shadow
        memory, and without AddressSanitizer's quarantine of freed blocks (up to 256 MiB)."""
        if s.sob_tsan():
            self.skipTest("ThreadSanitizer's shadow memory makes the memory bound meaningless")
        asan = os.environ.get("ASAN_OPTIONS", "")
        return s.Agente(ambiente_extra={"ASAN_OPTIONS": asan + ":quarantine_size_mb=0"})

    def test_campos_de_cabecalho_sem_token(self):
        """250 keep-alive connections a port without a token, each sending empty header fields
        and kept open after its answer: 16,000 of them (what fits in the header block) or one
        past the bound are refused, as many as the bound are served. The agent holds none of
        the fields afterwards."""
        a = self.agente_para_medir_memoria()
        abertas = []
        try:
            por_porta = 250

            def pedido(campos):
                # The Host field counts too.
                return (b"GET /certificados HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        b"a:\r\n" * (campos - 1) + b"\r\n")

            def inundar(campos, esperado):
                statuses = []
                for porta, tls in ((a.porta, True), (a.porta_ui, False)):
                    for _ in range(por_porta):
                        sock = s.conectar(porta, tls)
                        abertas.append(sock)
                        sock.sendall(pedido(campos))
                        cabecalho, corpo = receber_resposta(sock)
                        statuses.append(cabecalho.split(b"\r\n")[0])
                        if esperado == 401:
                            self.assertEqual(corpo, s.CORPO_401)
                            self.assertNotIn(b"\r\nConnection: close", cabecalho)
                            a.contar("GET", "/certificados")
                return statuses

            with PicoDeMemoria(a.processo.pid) as memoria:
                acima = inundar(16_000, 431) + inundar(101, 431)
                for sock in abertas:
                    sock.close()
                abertas.clear()
                no_limite = inundar(100, 401)
            # A release build stays under 100 MiB in all (about 55 MiB, half of it the 500
            # connections' own buffers, which take twice as much under AddressSanitizer). The
            # fields alone used to hold 1 MiB a connection.
            memoria.conferir(self, 80 * 1024)
            self.assertEqual(set(acima), {b"HTTP/1.1 431 Request Header Fields Too Large"})
            self.assertEqual(set(no_limite), {b"HTTP/1.1 401 Unauthorized"})
            # Each of those at the bound is still open and served.
            for sock in abertas:
                sock.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                cabecalho, _ = receber_resposta(sock)
                self.assertTrue(cabecalho.startswith(b"HTTP/1.1 200 "), cabecalho)
            a.contar("GET", "/status", len(abertas))
            for sock in abertas:
                sock.close()
            abertas.clear()
            a.encerrar()
        finally:
            for sock in abertas:
                sock.close()
            a.liberar()

    def test_cabecalhos_grandes_a_espera_do_corpo(self):
        """250 connections a port, each sending a whole header block of nearly 64 KiB in 100
        fields for the start-at-login switch, declaring a body and never sending it: while they
        wait, the agent holds their fields but not the room their header block took; once they
        are gone, what they took goes back to the system."""
        a = self.agente_para_medir_memoria()
        abertas = []
        try:
            por_porta = 250
            # 98 fields of 640 bytes, with Host and Content-Length: 100, just under 64 KiB.
            campos = b"".join(b"x-%02d: " % i + b"v" * 632 + b"\r\n" for i in range(98))
            pedido = (b"POST /config/autostart HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Length: 4000\r\n" + campos + b"\r\n")
            self.assertLess(len(pedido), 64 * 1024)
            repouso = rss_kib(a.processo.pid)
            with PicoDeMemoria(a.processo.pid) as memoria:
                for porta, tls in ((a.porta, True), (a.porta_ui, False)):
                    for _ in range(por_porta):
                        sock = s.conectar(porta, tls)
                        abertas.append(sock)
                        sock.sendall(pedido)
                # Every one has been read and waits for its body.
                time.sleep(1.5)
                st = a.requisitar("GET", "/status")
                self.assertEqual(st.status, 200)
            # A release build holds about 68 MiB more at most (their 32 MiB of fields, and the
            # TLS connections' own buffers), AddressSanitizer's about 104; with the header
            # blocks' room kept, 96 and 131.
            memoria.conferir(self, (120 if s.sob_asan() else 80) * 1024)
            for sock in abertas:
                sock.close()
            abertas.clear()
            if not s.sob_asan():
                # AddressSanitizer's allocator keeps what is freed in its own pools.
                depois = rss_kib(a.processo.pid)
                for _ in range(50):
                    if depois - repouso < 16 * 1024:
                        break
                    time.sleep(0.1)
                    depois = rss_kib(a.processo.pid)
                print(f"  resident memory: {repouso} KiB before, {depois} KiB after",
                      file=sys.stderr)
                self.assertLess(depois - repouso, 16 * 1024)
            a.encerrar()
        finally:
            for sock in abertas:
                sock.close()
            a.liberar()

    def test_conexoes_ociosas_dao_lugar(self):
        """More idle connections than a listener holds, each left open after one refused
        request or never used at all, as any local program of the user can leave them: a
        client arriving afterwards is still served on both ports. Past the limit, the burst's own
        connections are refused until the oldest have waited a second."""
        a = s.Agente()
        abertas = []
        recusadas = set()
        try:
            for porta, tls in ((a.porta, True), (a.porta_ui, False)):
                for i in range(300):
                    try:
                        sock = s.conectar(porta, tls)
                        if i % 2 == 0:
                            sock.sendall(f"GET /status HTTP/1.1\r\nHost: n{i}.evil.example:"
                                         f"{porta}\r\n\r\n".encode())
                            cabecalho = s.receber_cabecalho(sock)
                            if not cabecalho:
                                # Closed on accept after the request was sent: refused as well.
                                sock.close()
                                raise ConnectionAbortedError(f"connection {i} closed unanswered")
                            self.assertTrue(cabecalho.startswith(b"HTTP/1.1 421 "), cabecalho)
                            a.contar("GET", "/status")
                    except OSError:
                        self.assertGreaterEqual(i, 256, "refused below the limit")
                        recusadas.add(porta)
                        continue
                    abertas.append(sock)
            for _ in recusadas:  # one line per listener's burst
                a.espera_aviso("http: limite de 256 conexões simultâneas atingido; novas conexões "
                               "recusadas")
            time.sleep(1.2)  # the listener's wait before an idle connection gives way
            for tls in (True, False):
                self.assertEqual(a.requisitar("GET", "/status", tls=tls).status, 200)
            for sock in abertas:
                sock.close()
            a.encerrar()
        finally:
            for sock in abertas:
                sock.close()
            a.liberar()


class SenhaNaMemoriaTest(unittest.TestCase):
    """After each way an A1 upload can end, the password is nowhere in the agent's memory."""

    SENHA = "Zq7-Distinta-Senha-k4"

    @unittest.skipUnless(como_root(), "needs root to read another process's memory")
    def test_senha_apagada_em_todo_caminho(self):
        f = s.fixtures()
        pasta = tempfile.mkdtemp(prefix="orvalis-senha-")
        try:
            pfx_arquivo = os.path.join(pasta, "a.pfx")
            s.openssl("pkcs12", "-export", "-inkey", f["ec"].chave_pem, "-in", f["ec"].cert_pem,
                      "-out", pfx_arquivo, "-passout", "pass:" + self.SENHA)
            with open(pfx_arquivo, "rb") as arq:
                pfx = base64.b64encode(arq.read()).decode()
        finally:
            shutil.rmtree(pasta, ignore_errors=True)
        senha = self.SENHA
        grande = '{"senha":"%s","pfx_base64":"%s"}' % (senha, "A" * (s.LIMITE_A1 + 10))
        casos = [
            ("sucesso", json.dumps({"pfx_base64": pfx, "senha": senha}), 200),
            ("senha errada", json.dumps({"pfx_base64": pfx, "senha": senha + "x"}), 422),
            ("json inválido", '{"senha":"%s","pfx_base64":"%s",' % (senha, pfx), 400),
            ("json inválido no meio da senha", '{"pfx_base64":"%s","senha":"%s' % (pfx, senha), 400),
            ("tipo errado", '{"senha":"%s","pfx_base64":1}' % senha, 400),
            ("base64 inválido", json.dumps({"pfx_base64": "@@@@", "senha": senha}), 400),
            ("grande demais", grande, 400),
        ]
        # The text as sent, and as OpenSSL's PKCS #12 code turns it into a BMPString.
        agulhas = {senha.encode(), senha.encode("utf-16-be"), (senha + "x").encode()}
        for tls in (True, False):
            a = s.Agente()
            try:
                a.proibidos.append(senha)
                for nome, corpo, status in casos:
                    with self.subTest(caso=nome, tls=tls):
                        r = a.requisitar("POST", "/certificados/a1", corpo.encode(),
                                         a.com_token(**{"Content-Type": "application/json"}),
                                         tls=tls)
                        self.assertEqual(r.status, status, r)
                        if status != 200:
                            a.espera_aviso("", prefixo=True)
                        # Let the connection and its buffers go.
                        time.sleep(0.2)
                        achadas = bytes_na_memoria(a.processo.pid, agulhas)
                        self.assertFalse(achadas, f"{nome}: found {achadas} in the agent's memory")
                a.encerrar()
            finally:
                a.liberar()


class DespejoDeMemoriaTest(unittest.TestCase):
    """A crash while an A1 is loaded leaves no core dump, whatever limit the agent was
    started with: its memory holds the key."""

    def test_sem_core_dump(self):
        pasta = tempfile.mkdtemp(prefix="orvalis-core-")
        antes = resource.getrlimit(resource.RLIMIT_CORE)
        cwd = os.getcwd()
        a = None
        try:
            # The agent inherits both: the most a user could have set, and a folder to dump in.
            resource.setrlimit(resource.RLIMIT_CORE, (antes[1], antes[1]))
            os.chdir(pasta)
            a = s.Agente()
        finally:
            os.chdir(cwd)
            resource.setrlimit(resource.RLIMIT_CORE, antes)
        try:
            with open(f"/proc/{a.processo.pid}/limits") as f:
                limite = next(l for l in f if l.startswith("Max core file size"))
            self.assertEqual(limite.split()[4:6], ["0", "0"], limite)
            f = s.fixtures()
            r = a.carregar_a1({"pfx_base64": s.b64(f["ec"].pfx), "senha": s.SENHA_PFX})
            self.assertEqual(r.status, 200, r)
            a.processo.send_signal(signal.SIGABRT)
            self.assertEqual(a.processo.wait(timeout=s.GUARDA), -signal.SIGABRT)
            with open("/proc/sys/kernel/core_pattern") as f:
                padrao = f.read().strip()
            if not padrao.startswith(("|", "/")):
                self.assertEqual([n for n in os.listdir(pasta) if n.startswith("core")], [])
        finally:
            a.liberar()
            shutil.rmtree(pasta, ignore_errors=True)


class AssinaturasCarasTest(unittest.TestCase):
    """Signatures with the largest key accepted never hold the I/O threads: GET /status stays
    quick while 40 clients sign."""

    def test_status_rapido_durante_assinaturas_caras(self):
        pasta = tempfile.mkdtemp(prefix="orvalis-rsa4096-")
        a = s.Agente()
        try:
            chave = s.Chave(pasta, "rsa", ["rsa:4096"], "TITULAR RSA 4096:12345678901")
            r = a.carregar_a1({"pfx_base64": s.b64(chave.pfx), "senha": s.SENHA_PFX})
            self.assertEqual(r.status, 200, r)
            corpo = json.dumps({"certificado_id": chave.id,
                                "hash_base64": base64.b64encode(b"\x01" * 32).decode(),
                                "algoritmo": "sha256"})
            roteiro = os.path.join(pasta, "assinar.lua")
            with open(roteiro, "w") as f:
                f.write('wrk.method = "POST"\n'
                        f"wrk.body = {json.dumps(corpo)}\n"
                        'wrk.headers["Content-Type"] = "application/json"\n'
                        f'wrk.headers["X-Pairing-Token"] = "{a.token}"\n')
            carga = subprocess.Popen(
                ["wrk", "-t1", "-c40", "-d5s", "-s", roteiro, f"https://127.0.0.1:{a.porta}/assinar-hash"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            time.sleep(1.0)
            conexao = s.http.client.HTTPSConnection("127.0.0.1", a.porta, timeout=s.GUARDA,
                                                    context=s.CLIENTE_TLS)
            tempos = []
            try:
                while carga.poll() is None and len(tempos) < 150:
                    inicio = time.monotonic()
                    conexao.request("GET", "/status")
                    resposta = conexao.getresponse()
                    resposta.read()
                    tempos.append(time.monotonic() - inicio)
                    self.assertEqual(resposta.status, 200)
                    time.sleep(0.02)
            finally:
                conexao.close()
            saida = carga.communicate(timeout=s.GUARDA)[0].decode()
            self.assertGreaterEqual(len(tempos), 50, saida)
            tempos.sort()
            p99 = tempos[min(len(tempos) - 1, int(len(tempos) * 0.99))]
            print(f"\n  GET /status over {len(tempos)} requests: p50 "
                  f"{tempos[len(tempos) // 2] * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms",
                  file=sys.stderr)
            self.assertLess(p99, 0.050, f"GET /status p99 {p99 * 1000:.1f} ms; wrk:\n{saida}")
            assinaturas = int(re.search(r"(\d+) requests in", saida).group(1))
            self.assertGreater(assinaturas, 0, saida)
            # Every answer was a signature: a full queue would have said 503.
            self.assertNotIn("Non-2xx", saida)
            a.contar("GET", "/status", len(tempos))
            # wrk counts only the answers it read before its time ran out.
            linhas = a.parar()
            assinado = r"hash assinado com sucesso: certificado=\w{12} algoritmo=sha256"
            assinadas = sum(1 for _, m in linhas if re.fullmatch(assinado, m))
            pedidos = sum(1 for n, m in linhas
                          if n == "INFO" and re.fullmatch(r"POST /assinar-hash -> .*", m))
            self.assertGreaterEqual(assinadas, assinaturas)
            self.assertLessEqual(pedidos, assinaturas + 40)
            a.espera_linha(assinado, vezes=assinadas)
            a.contar("POST", "/assinar-hash", pedidos)
            a.conferir_log(linhas)
        finally:
            a.liberar()
            shutil.rmtree(pasta, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    s.EXECUTAVEL = os.path.abspath(sys.argv.pop(1))
    s.fixtures()
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(s.FIXTURES["pasta"], ignore_errors=True)


if __name__ == "__main__":
    main()
