#!/usr/bin/env python3
"""Soak of the agent: the built executable under mixed load for a number of minutes, with its
resident memory, descriptors, threads and GET /status latency printed every minute, and at the
end a verdict on whether memory and descriptors stayed flat and how many requests failed.

The load, each part in a process of its own so that none waits on another's interpreter:
  - workers over HTTPS keep-alive: signatures of every kind the API offers (RSA-2048 PKCS #1
    v1.5 with SHA-256/384/512, RSA-3072, P-256 and P-384 ECDSA, Ed25519ph), listings, and A1
    cycles (upload, sign, delete, delete again); a sample of the signatures is verified;
  - a prober: GET /status on a new TLS connection at a steady low rate, for the latency;
  - slow clients: TLS connections that send their headers (some their body) a byte at a time
    and open again when the agent cuts them;
  - garbage: random bytes, broken or cut TLS handshakes, garbage inside and outside TLS,
    resets at every stage, on both ports.
A failure is any answer other than the expected one, or a connection error, on a well-formed
request of a worker or the prober. The slow and garbage clients expect to be cut.

Usage: PYTHONPATH=tests python3 bench/soak_carga.py <orvalis-assinador> <minutes> (from the source
folder; bench/soak.sh runs it so, its helpers being tests/comum/agente.py's)
Environment: SOAK_TRABALHADORES (worker processes, 2), SOAK_TAXA (requests per second per
worker, 150; 0 for as fast as they go), SOAK_LENTOS (slow clients, 200), SOAK_SEMENTE (42).
"""

import base64
import collections
import hashlib
import http.client
import json
import math
import multiprocessing as mp
import os
import queue
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from comum.agente import ed25519_verifica, openssl, verificar_assinatura

TRABALHADORES = int(os.environ.get("SOAK_TRABALHADORES", "2"))
TAXA = float(os.environ.get("SOAK_TAXA", "150"))
LENTOS = int(os.environ.get("SOAK_LENTOS", "200"))
SEMENTE = int(os.environ.get("SOAK_SEMENTE", "42"))
SONDAS_POR_SEGUNDO = 10
VERIFICAR_CADA = 50  # one signature in this many is checked against the public key
RENOVAR_A1 = 300  # seconds; A1 sessions live 15 minutes from their upload
SENHA = "soak-ação"
GUARDA = 30.0  # timeout of a well-formed request

# Tolerances of the verdict, over the value at minutes 2-3.
TOLERANCIA_RSS = (0.05, 4 * 1024)  # fraction, KiB: whichever is larger
TOLERANCIA_FDS = (0.10, 20)

CONTEXTO = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CONTEXTO.check_hostname = False
CONTEXTO.verify_mode = ssl.CERT_NONE

TAMANHO_HASH = {"sha256": 32, "sha384": 48, "sha512": 64}


class Certificado:
    """A self-signed certificate and its key, packed as a PFX, with a verifier."""

    def __init__(self, pasta, nome, novachave):
        self.nome = nome
        chave, cert = os.path.join(pasta, nome + ".key"), os.path.join(pasta, nome + ".crt")
        openssl("req", "-x509", "-newkey", *novachave, "-nodes", "-keyout", chave, "-out", cert,
                "-subj", f"/CN=SOAK {nome}:12345678901", "-days", "30")
        self.publica = os.path.join(pasta, nome + ".pub")
        with open(self.publica, "wb") as f:
            f.write(openssl("x509", "-in", cert, "-pubkey", "-noout"))
        self.id = hashlib.sha256(openssl("x509", "-in", cert, "-outform", "DER")).hexdigest()
        pfx = os.path.join(pasta, nome + ".pfx")
        openssl("pkcs12", "-export", "-inkey", chave, "-in", cert, "-out", pfx,
                "-passout", "pass:" + SENHA)
        with open(pfx, "rb") as f:
            self.corpo = json.dumps({"pfx_base64": base64.b64encode(f.read()).decode(),
                                     "senha": SENHA}).encode()
        self.rsa = novachave[0].startswith("rsa")
        self.ed25519 = novachave[0] == "ed25519"
        self.publica_crua = (openssl("pkey", "-pubin", "-in", self.publica, "-outform",
                                     "DER")[-32:] if self.ed25519 else None)

    def verifica(self, digest, assinatura, algoritmo):
        if self.ed25519:
            return ed25519_verifica(self.publica_crua, digest, assinatura, prehash=True)
        return verificar_assinatura(self.publica, digest, assinatura,
                                    algoritmo if self.rsa else None)


# ---------------------------------------------------------------------------------------------
# Well-formed requests: a keep-alive client that turns every outcome into (ok, reason).


class Cliente:
    def __init__(self, porta, token):
        self.porta, self.token = porta, token
        self.conexao = None

    def pedir(self, metodo, caminho, corpo=None):
        """(status, body) or raises OSError/HTTPException; the connection is dropped on error."""
        if self.conexao is None:
            self.conexao = http.client.HTTPSConnection("127.0.0.1", self.porta, timeout=GUARDA,
                                                       context=CONTEXTO)
        cab = {"X-Pairing-Token": self.token} if self.token else {}
        if corpo is not None:
            cab["Content-Type"] = "application/json"
        try:
            self.conexao.request(metodo, caminho, corpo, cab)
            r = self.conexao.getresponse()
            dados = r.read()
            if r.will_close:
                self.fechar()
            return r.status, dados
        except BaseException:
            self.fechar()
            raise

    def fechar(self):
        if self.conexao is not None:
            self.conexao.close()
            self.conexao = None


def esperado(status, corpo, status_esperado, conferir=None):
    """(ok, reason): the status, and what `conferir` says of the decoded body."""
    if status != status_esperado:
        try:
            texto = json.loads(corpo).get("erro", "")
        except (ValueError, AttributeError):
            texto = corpo[:80].decode(errors="replace")
        return False, f"status {status}: {texto}"[:140]
    if conferir is not None:
        try:
            motivo = conferir(json.loads(corpo))
        except ValueError:
            motivo = "body is not JSON"
        if motivo:
            return False, motivo
    return True, ""


class Resultados:
    """What one process has to report since its last report: latencies and failures by kind."""

    def __init__(self, fila, origem):
        self.fila, self.origem = fila, origem
        self.novo()

    def novo(self):
        self.latencias = collections.defaultdict(list)
        self.falhas = collections.Counter()
        self.desde = time.monotonic()

    def registrar(self, tipo, segundos, ok, motivo=""):
        self.latencias[tipo].append(segundos)
        if not ok:
            self.falhas[(tipo, motivo)] += 1

    def enviar(self, forcar=False):
        if forcar or time.monotonic() - self.desde >= 1.0:
            self.fila.put(("resultados", self.origem, time.monotonic(), dict(self.latencias),
                           dict(self.falhas)))
            self.novo()


def cronometrar(resultados, tipo, cliente, fazer):
    """Runs one request, timing it and recording its outcome; returns the decoded outcome."""
    t0 = time.perf_counter()
    try:
        ok, motivo, valor = fazer()
    except (OSError, http.client.HTTPException) as e:
        ok, motivo, valor = False, f"connection: {type(e).__name__}", None
        cliente.fechar()
    resultados.registrar(tipo, time.perf_counter() - t0, ok, motivo)
    return ok, valor


# ---------------------------------------------------------------------------------------------
# The load's processes.


def trabalhador(n, porta, token, certificados, efemero, fila, parar):
    rnd = random.Random(SEMENTE * 1000 + n)
    cliente = Cliente(porta, token)
    res = Resultados(fila, f"trabalhador {n}")
    assinaturas = {c.nome: c for c in certificados}
    # (weight, kind, certificate, algorithm); A1 cycles and listings among the signatures.
    operacoes = [
        (10, "assinar RSA-2048 sha256", "rsa2048", "sha256"),
        (3, "assinar RSA-2048 sha384", "rsa2048", "sha384"),
        (3, "assinar RSA-2048 sha512", "rsa2048", "sha512"),
        (2, "assinar RSA-3072 sha256", "rsa3072", "sha256"),
        (10, "assinar P-256 sha256", "p256", "sha256"),
        (3, "assinar P-256 sha384", "p256", "sha384"),
        (3, "assinar P-256 sha512", "p256", "sha512"),
        (2, "assinar P-384 sha384", "p384", "sha384"),
        (8, "assinar Ed25519ph sha512", "ed25519", "sha512"),
        (6, "GET /certificados", None, None),
        (2, "ciclo A1", None, None),
    ]
    pesos = [o[0] for o in operacoes]
    feitas = 0
    proxima = time.monotonic()
    while not parar.is_set():
        if TAXA > 0:
            proxima += 1.0 / TAXA
            espera = proxima - time.monotonic()
            if espera > 0:
                parar.wait(espera)
            elif espera < -1.0:
                proxima = time.monotonic()  # fell behind: no burst to catch up
        _, tipo, nome, algoritmo = rnd.choices(operacoes, pesos)[0]
        if nome is not None:
            assinar(res, cliente, assinaturas[nome], algoritmo, tipo, rnd,
                    verificar=feitas % VERIFICAR_CADA == 0)
        elif tipo == "GET /certificados":
            cronometrar(res, tipo, cliente, lambda: (*esperado(
                *cliente.pedir("GET", "/certificados"), 200,
                lambda v: None if isinstance(v.get("certificados"), list) else "no list"), None))
        else:
            ciclo_a1(res, cliente, efemero, rnd)
        feitas += 1
        res.enviar()
    cliente.fechar()
    res.enviar(forcar=True)


def assinar(res, cliente, cert, algoritmo, tipo, rnd, verificar=False):
    digest = hashlib.new(algoritmo, rnd.randbytes(64)).digest()
    corpo = json.dumps({"certificado_id": cert.id, "hash_base64": base64.b64encode(digest).decode(),
                        "algoritmo": algoritmo}).encode()

    def fazer():
        status, dados = cliente.pedir("POST", "/assinar-hash", corpo)
        ok, motivo = esperado(status, dados, 200)
        if not ok:
            return ok, motivo, None
        assinatura = base64.b64decode(json.loads(dados)["assinatura_base64"])
        return True, "", assinatura

    ok, assinatura = cronometrar(res, tipo, cliente, fazer)
    if ok and verificar and not cert.verifica(digest, assinatura, algoritmo):
        res.registrar(tipo + " (verificação)", 0.0, False, "signature does not verify")


def ciclo_a1(res, cliente, cert, rnd):
    """Upload this worker's own certificate, sign with it, delete it twice."""
    ok, _ = cronometrar(res, "POST /certificados/a1", cliente, lambda: (*esperado(
        *cliente.pedir("POST", "/certificados/a1", cert.corpo), 200,
        lambda v: None if v.get("id") == cert.id else f"id {v.get('id')}"), None))
    if not ok:
        return
    assinar(res, cliente, cert, "sha256", "assinar A1 recém-carregado", rnd)
    caminho = "/certificados/a1/" + cert.id
    cronometrar(res, "DELETE /certificados/a1 (carregado)", cliente, lambda: (*esperado(
        *cliente.pedir("DELETE", caminho), 200,
        lambda v: None if v == {"removido": True} else repr(v)), None))
    cronometrar(res, "DELETE /certificados/a1 (ausente)", cliente, lambda: (*esperado(
        *cliente.pedir("DELETE", caminho), 404,
        lambda v: None if v == {"removido": False} else repr(v)), None))


def sonda(porta, fila, parar):
    """GET /status on a new TLS connection every 1/SONDAS_POR_SEGUNDO s. Each latency counts
    from the moment its probe was due, not from when it went out: a probe held up by a slow
    one before it carries that wait, so a stall weighs in the percentile once per probe it
    delayed, as a browser would have seen it."""
    res = Resultados(fila, "sonda")
    proxima = time.monotonic()
    while not parar.is_set():
        proxima += 1.0 / SONDAS_POR_SEGUNDO
        espera = proxima - time.monotonic()
        if espera > 0:
            parar.wait(espera)
        atraso = max(0.0, time.monotonic() - proxima)
        cliente = Cliente(porta, "")
        t0 = time.perf_counter()
        try:
            ok, motivo = esperado(*cliente.pedir("GET", "/status"), 200,
                                  lambda v: None if v.get("status") == "ativo" else repr(v))
        except (OSError, http.client.HTTPException) as e:
            ok, motivo = False, f"connection: {type(e).__name__}"
        cliente.fechar()
        res.registrar("GET /status", atraso + time.perf_counter() - t0, ok, motivo)
        res.enviar()
    res.enviar(forcar=True)


def lentos(porta, token, n, fila, parar):
    """`n` TLS connections that dribble their headers (one in four: its body) a byte at a time
    with pauses, and connect again when the agent cuts them."""
    import asyncio

    cortes = []  # seconds each connection lived before the agent cut it
    contadores = collections.Counter()

    async def um(i):
        rnd = random.Random(SEMENTE * 7 + i)
        await asyncio.sleep(rnd.random() * 3)  # not all at once
        while not parar.is_set():
            try:
                leitor, escritor = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", porta, ssl=CONTEXTO), 10)
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                contadores["conexão recusada ou falhou"] += 1
                await asyncio.sleep(1)
                continue
            contadores["conexões"] += 1
            if i % 4 == 3:
                # Whole headers, then the body slowly: the 10 s read timeout is what cuts it.
                escritor.write(("POST /assinar-hash HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                f"X-Pairing-Token: {token}\r\nContent-Type: application/json\r\n"
                                "Content-Length: 100000\r\n\r\n").encode())
                resto = b'{"preenchimento": "' + b"x" * 100000
            else:
                resto = (b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: lento\r\n"
                         b"X-Lento: " + b"a" * 100000)
            inicio = time.monotonic()
            # Whatever the agent sends (an error answer) or its close ends the connection.
            leitura = asyncio.ensure_future(leitor.read(65536))
            for b in resto:
                if parar.is_set():
                    break
                escritor.write(bytes([b]))
                feitas, _ = await asyncio.wait({leitura}, timeout=rnd.uniform(0.2, 0.6))
                if feitas:
                    break
            if leitura.done():
                leitura.exception()  # a reset is a cut as well
                if not parar.is_set():
                    cortes.append(time.monotonic() - inicio)
                    contadores["cortadas pelo agente"] += 1
            else:
                leitura.cancel()
            escritor.transport.abort()

    async def principal():
        tarefas = [asyncio.ensure_future(um(i)) for i in range(n)]
        while not parar.is_set():
            await asyncio.sleep(1)
            fila.put(("lentos", time.monotonic(), dict(contadores), list(cortes)))
            contadores.clear()
            cortes.clear()
        await asyncio.gather(*tarefas, return_exceptions=True)

    asyncio.run(principal())


def client_hello():
    """The bytes of a real TLS ClientHello, as this side would send it."""
    entrada, saida = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = CONTEXTO.wrap_bio(entrada, saida, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return saida.read()


def reset(sock):
    """Closes with a TCP reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def drenar(sock, limite=3.0):
    sock.settimeout(limite)
    try:
        while sock.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def lixo(porta, porta_ui, token, id_caro, fila, parar, fios=3):
    """Connections that are not well-formed requests, of every kind below, from `fios` threads;
    each kind's count is reported."""
    contadores = collections.Counter()
    trava = threading.Lock()
    hello = client_hello()
    caro = json.dumps({"certificado_id": id_caro, "algoritmo": "sha256", "hash_base64":
                       base64.b64encode(bytes(32)).decode()}).encode()
    pedido_caro = (f"POST /assinar-hash HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pairing-Token: {token}"
                   f"\r\nContent-Type: application/json\r\nContent-Length: {len(caro)}\r\n\r\n"
                   ).encode() + caro

    def conectar(p):
        return socket.create_connection(("127.0.0.1", p), timeout=5)

    def tls(p):
        return CONTEXTO.wrap_socket(conectar(p), server_hostname="localhost")

    def bytes_aleatorios_https(rnd):
        s = conectar(porta)
        s.sendall(rnd.randbytes(rnd.randint(1, 4096)))
        drenar(s)
        s.close()

    def hello_corrompido(rnd):
        s = conectar(porta)
        dados = bytearray(hello)
        for _ in range(rnd.randint(1, 8)):
            dados[rnd.randrange(len(dados))] = rnd.randrange(256)
        s.sendall(bytes(dados))
        drenar(s)
        s.close()

    def handshake_cortado(rnd):
        s = conectar(porta)
        s.sendall(hello[:rnd.randint(1, len(hello) - 1)])
        s.close()

    def lixo_dentro_do_tls(rnd):
        s = tls(porta)
        s.sendall(rnd.randbytes(rnd.randint(1, 4096)))
        drenar(s)
        s.close()

    def registro_tls_corrompido(rnd):
        s = tls(porta)
        cru = socket.socket(fileno=os.dup(s.fileno()))
        cru.sendall(b"\x17\x03\x03\x00\x40" + rnd.randbytes(64))
        drenar(cru)
        cru.close()
        s.close()

    def reset_ao_conectar(rnd):
        reset(conectar(rnd.choice((porta, porta_ui))))

    def reset_apos_handshake(rnd):
        s = tls(porta)
        reset(socket.socket(fileno=os.dup(s.fileno())))
        s.close()

    def reset_no_meio_do_pedido(rnd):
        s = tls(porta)
        s.sendall(pedido_caro[:rnd.randint(1, len(pedido_caro) - 1)])
        reset(socket.socket(fileno=os.dup(s.fileno())))
        s.close()

    def reset_antes_da_resposta(rnd):
        # A costly signature asked for and abandoned at once.
        s = tls(porta)
        s.sendall(pedido_caro)
        reset(socket.socket(fileno=os.dup(s.fileno())))
        s.close()

    def bytes_aleatorios_http(rnd):
        s = conectar(porta_ui)
        s.sendall(rnd.randbytes(rnd.randint(1, 4096)))
        drenar(s)
        s.close()

    def cabecalhos_invalidos_http(rnd):
        s = conectar(porta_ui)
        s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-" +
                  bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 200))) + b"\r\n\r\n")
        drenar(s)
        s.close()

    tipos = [bytes_aleatorios_https, hello_corrompido, handshake_cortado, lixo_dentro_do_tls,
             registro_tls_corrompido, reset_ao_conectar, reset_apos_handshake,
             reset_no_meio_do_pedido, reset_antes_da_resposta, bytes_aleatorios_http,
             cabecalhos_invalidos_http]

    def fio(k):
        rnd = random.Random(SEMENTE * 13 + k)
        while not parar.is_set():
            tipo = rnd.choice(tipos)
            try:
                tipo(rnd)
            except (OSError, ssl.SSLError):
                pass  # the agent may cut any of these at any point
            with trava:
                contadores[tipo.__name__] += 1
            parar.wait(rnd.uniform(0.02, 0.1))

    fs = [threading.Thread(target=fio, args=(k,), daemon=True) for k in range(fios)]
    for f in fs:
        f.start()
    while not parar.wait(1.0):
        with trava:
            fila.put(("lixo", time.monotonic(), dict(contadores)))
            contadores.clear()
    for f in fs:
        f.join(10)
    with trava:
        fila.put(("lixo", time.monotonic(), dict(contadores)))


# ---------------------------------------------------------------------------------------------
# The agent and what /proc says of it.


def porta_livre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def aceita(porta):
    try:
        socket.create_connection(("127.0.0.1", porta), timeout=1).close()
        return True
    except OSError:
        return False


def amostra(pid):
    """Resident memory (KiB), open descriptors, threads and CPU seconds of the process."""
    with open(f"/proc/{pid}/status") as f:
        campos = dict(linha.split(":", 1) for linha in f)
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read().rsplit(")", 1)[1].split()
    pasta = f"/proc/{pid}/fd"
    fds = os.listdir(pasta)
    sockets = 0
    for fd in fds:
        try:
            sockets += os.readlink(os.path.join(pasta, fd)).startswith("socket:")
        except OSError:  # closed meanwhile
            pass
    return {"rss": int(campos["VmRSS"].split()[0]), "fds": len(fds), "sockets": sockets,
            "threads": int(campos["Threads"]),
            "cpu": (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")}


def percentil(valores, p):
    if not valores:
        return float("nan")
    v = sorted(valores)
    return v[min(len(v) - 1, max(0, math.ceil(p / 100 * len(v)) - 1))]


def plano(valores_por_minuto, tolerancia):
    """(flat, baseline, max of the last half, allowed, baseline's minutes): the max over the
    minutes after the baseline's against the value at minutes 2-3 (the last minute but one in
    shorter runs)."""
    m = len(valores_por_minuto)
    base_min = [x for x in (2, 3) if x < m] or [max(1, m - 1)]
    base = max(valores_por_minuto[x - 1] for x in base_min)
    inicio = max(max(base_min) + 1, m // 2 + 1)
    ultimo = max(valores_por_minuto[x - 1] for x in range(min(inicio, m), m + 1))
    permitido = base + max(base * tolerancia[0], tolerancia[1])
    rotulo = "–".join(str(x) for x in base_min)
    return ultimo <= permitido, base, ultimo, permitido, rotulo


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executavel, minutos = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    if minutos < 1:
        sys.exit("minutes: at least 1")
    raiz = tempfile.mkdtemp(prefix="orvalis-soak-")
    processos = []
    agente = None
    try:
        print(f"== soak: {minutos} min, {TRABALHADORES} trabalhadores a "
              f"{'máximo' if TAXA <= 0 else f'{TAXA:.0f} req/s'} cada, {LENTOS} clientes lentos, "
              f"lixo em 3 fios, sonda GET /status {SONDAS_POR_SEGUNDO}/s; semente {SEMENTE}",
              flush=True)
        pasta_fixtures = os.path.join(raiz, "fixtures")
        os.makedirs(pasta_fixtures)
        certificados = [
            Certificado(pasta_fixtures, "rsa2048", ["rsa:2048"]),
            Certificado(pasta_fixtures, "rsa3072", ["rsa:3072"]),
            Certificado(pasta_fixtures, "p256", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
            Certificado(pasta_fixtures, "p384", ["ec", "-pkeyopt", "ec_paramgen_curve:P-384"]),
            Certificado(pasta_fixtures, "ed25519", ["ed25519"]),
        ]
        efemeros = [Certificado(pasta_fixtures, f"efemero{n}", ["ec", "-pkeyopt",
                                                                 "ec_paramgen_curve:P-256"])
                    for n in range(TRABALHADORES)]

        # The agent in a folder of its own, with no desktop and no start-at-login entry.
        porta, porta_ui = porta_livre(), porta_livre()
        while porta_ui == porta:
            porta_ui = porta_livre()
        dados = os.path.join(raiz, "appdata", "OrvalisAssinador")
        os.makedirs(dados)
        with open(os.path.join(dados, "config.json"), "w") as f:
            json.dump({"porta": str(porta), "porta_ui": str(porta_ui),
                       "iniciar_com_windows": False, "exigir_pareamento": True}, f)
        sessao = os.path.join(raiz, "run")
        os.makedirs(sessao, mode=0o700)
        ambiente = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        ambiente.update(AppData=os.path.join(raiz, "appdata"), HOME=raiz,
                        XDG_CONFIG_HOME=os.path.join(raiz, "xdg"), XDG_RUNTIME_DIR=sessao)
        saida = open(os.path.join(raiz, "stderr.txt"), "wb")
        agente = subprocess.Popen([executavel], env=ambiente, stdin=subprocess.DEVNULL,
                                  stdout=saida, stderr=saida)
        limite = time.monotonic() + 30
        while not (aceita(porta) and aceita(porta_ui)):
            if agente.poll() is not None or time.monotonic() > limite:
                sys.exit("the agent did not start")
            time.sleep(0.02)
        with open(os.path.join(dados, "config.json")) as f:
            token = json.load(f)["token_pareamento"]

        # The shared certificates, loaded once here and again before their sessions end.
        carregador = Cliente(porta, token)
        falhas_renovacao = collections.Counter()

        def carregar_compartilhados():
            # Minutes apart, the last round's keep-alive connection has long met the agent's
            # idle deadline: a request on it would fail and its certificate would expire.
            carregador.fechar()
            for c in certificados:
                try:
                    ok, motivo = esperado(*carregador.pedir("POST", "/certificados/a1", c.corpo),
                                          200)
                except (OSError, http.client.HTTPException) as e:
                    ok, motivo = False, f"connection: {type(e).__name__}"
                    carregador.fechar()
                if not ok:
                    falhas_renovacao[("POST /certificados/a1 (renovação)", motivo)] += 1
        carregar_compartilhados()
        if falhas_renovacao:
            sys.exit(f"could not load the certificates: {dict(falhas_renovacao)}")
        time.sleep(1)
        ocioso = amostra(agente.pid)
        print(f"agente pid {agente.pid}, portas {porta} (HTTPS) e {porta_ui}; ocioso: "
              f"{ocioso['rss'] / 1024:.1f} MiB, {ocioso['fds']} descritores, "
              f"{ocioso['threads']} threads", flush=True)

        fila = mp.Queue()
        parar = mp.Event()
        alvos = [(trabalhador, (n, porta, token, certificados, efemeros[n], fila, parar))
                 for n in range(TRABALHADORES)]
        alvos += [(sonda, (porta, fila, parar)), (lentos, (porta, token, LENTOS, fila, parar)),
                  (lixo, (porta, porta_ui, token, certificados[1].id, fila, parar))]
        for alvo, args in alvos:
            p = mp.Process(target=alvo, args=args, daemon=True)
            p.start()
            processos.append(p)

        # Everything the load's processes report, by minute from the start of the load.
        inicio = time.monotonic()
        por_minuto = collections.defaultdict(lambda: {
            "sonda": [], "pedidos": 0, "falhas": 0, "lentos": collections.Counter(),
            "cortes": [], "lixo": collections.Counter()})
        falhas = collections.Counter()
        latencias = collections.defaultdict(list)
        trava = threading.Lock()

        def receber():
            while True:
                try:
                    msg = fila.get(timeout=0.5)
                except queue.Empty:
                    if parar.is_set() and not any(p.is_alive() for p in processos):
                        return
                    continue
                with trava:
                    m = int((msg[2] if msg[0] == "resultados" else msg[1]) - inicio) // 60
                    b = por_minuto[m]
                    if msg[0] == "resultados":
                        _, origem, _, lat, fal = msg
                        for tipo, valores in lat.items():
                            latencias[tipo] += valores
                            b["pedidos"] += len(valores)
                            if origem == "sonda":
                                b["sonda"] += valores
                        for chave, n in fal.items():
                            falhas[chave] += n
                            b["falhas"] += n
                    elif msg[0] == "lentos":
                        b["lentos"].update(msg[2])
                        b["cortes"] += msg[3]
                    else:
                        b["lixo"].update(msg[2])

        receptor = threading.Thread(target=receber, daemon=True)
        receptor.start()

        print(f"{'min':>3} {'RSS MiB':>8} {'fds':>5} {'threads':>7} {'CPU %':>6} "
              f"{'status p99 ms':>13} {'pedidos':>8} {'lentos':>7} {'lixo':>6} "
              f"{'falhas':>7}", flush=True)
        amostras = []
        cpu_antes = ocioso["cpu"]
        proxima_renovacao = inicio + RENOVAR_A1
        for minuto in range(1, minutos + 1):
            fim = inicio + 60 * minuto
            while time.monotonic() < fim:
                if agente.poll() is not None:
                    raise SystemExit(f"the agent ended with code {agente.returncode} "
                                     f"in minute {minuto}")
                if time.monotonic() >= proxima_renovacao:
                    carregar_compartilhados()
                    proxima_renovacao += RENOVAR_A1
                time.sleep(min(1.0, max(0.0, fim - time.monotonic())))
            a = amostra(agente.pid)
            a["cpu_pct"] = (a["cpu"] - cpu_antes) / 60 * 100
            cpu_antes = a["cpu"]
            time.sleep(1.5)  # the last second's reports of this minute
            with trava:
                b = por_minuto[minuto - 1]
                a["p99"] = percentil(b["sonda"], 99) * 1000
                total_falhas = sum(falhas.values()) + sum(falhas_renovacao.values())
                print(f"{minuto:>3} {a['rss'] / 1024:>8.1f} {a['fds']:>5} {a['threads']:>7} "
                      f"{a['cpu_pct']:>6.0f} {a['p99']:>13.1f} {b['pedidos']:>8} "
                      f"{b['lentos']['conexões']:>7} {sum(b['lixo'].values()):>6} "
                      f"{total_falhas:>7}", flush=True)
            amostras.append(a)

        # The load stops; what the agent holds once the cut connections are gone.
        parar.set()
        for p in processos:
            p.join(20)
            if p.is_alive():
                p.kill()
        receptor.join(5)
        carregador.fechar()
        limite = time.monotonic() + 20
        depois = amostra(agente.pid)
        while depois["sockets"] > ocioso["sockets"] and time.monotonic() < limite:
            time.sleep(0.5)
            depois = amostra(agente.pid)

        agente.send_signal(signal.SIGTERM)
        try:
            codigo = agente.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agente.kill()
            codigo = agente.wait()
        agente = None
        linhas_log = []
        pasta_logs = os.path.join(dados, "logs")
        for nome in sorted(os.listdir(pasta_logs)):
            with open(os.path.join(pasta_logs, nome), encoding="utf-8", errors="replace") as f:
                linhas_log += f.read().splitlines()
        niveis = collections.Counter(l.split(" ", 3)[2] for l in linhas_log if l.count(" ") >= 3)
        avisos = collections.Counter(l.split("] ", 1)[1].split(":", 1)[0][:70]
                                     for l in linhas_log if "[WARN]" in l or "[ERROR]" in l)

        # Summary.
        print()
        print("== por tipo de pedido (trabalhadores e sonda)")
        print(f"{'tipo':<40} {'pedidos':>8} {'falhas':>7} {'p50 ms':>8} {'p99 ms':>8}")
        por_tipo = collections.Counter()
        for (tipo, _), n in falhas.items():
            por_tipo[tipo] += n
        for tipo in sorted(latencias):
            v = latencias[tipo]
            print(f"{tipo:<40} {len(v):>8} {por_tipo[tipo]:>7} {percentil(v, 50) * 1000:>8.1f} "
                  f"{percentil(v, 99) * 1000:>8.1f}")
        todos_lentos = collections.Counter()
        cortes, todo_lixo = [], collections.Counter()
        for b in por_minuto.values():
            todos_lentos.update(b["lentos"])
            cortes += b["cortes"]
            todo_lixo.update(b["lixo"])
        print(f"clientes lentos: {todos_lentos['conexões']} conexões, "
              f"{todos_lentos['cortadas pelo agente']} cortadas pelo agente (mediana "
              f"{percentil(cortes, 50):.1f} s, máximo {max(cortes, default=float('nan')):.1f} s), "
              f"{todos_lentos['conexão recusada ou falhou']} conexões recusadas")
        print("lixo: " + ", ".join(f"{k} {v}" for k, v in sorted(todo_lixo.items())))
        print(f"log: {len(linhas_log)} linhas, " +
              ", ".join(f"{k} {v}" for k, v in sorted(niveis.items())))
        for texto, n in avisos.most_common(8):
            print(f"  {n:>7} × {texto}")
        print(f"depois da carga: {depois['rss'] / 1024:.1f} MiB, {depois['fds']} descritores "
              f"(ocioso {ocioso['fds']}), {depois['threads']} threads (ocioso "
              f"{ocioso['threads']}); saída do agente: código {codigo}")
        todas = falhas + falhas_renovacao
        if todas:
            print("falhas:")
            for (tipo, motivo), n in todas.most_common(12):
                print(f"  {n:>7} × {tipo}: {motivo}")

        mem = plano([a["rss"] for a in amostras], TOLERANCIA_RSS)
        fds = plano([a["fds"] for a in amostras], TOLERANCIA_FDS)
        total = sum(len(v) for v in latencias.values())
        n_falhas = sum(todas.values())
        fios = plano([a["threads"] for a in amostras], (0, 0))
        # Every connection is gone: the sockets go back to the idle count (the listeners). The
        # other descriptors may stay above it, as a pool's threads start with its first work and
        # keep their event queues.
        sobras = depois["sockets"] > ocioso["sockets"]
        aprovado = mem[0] and fds[0] and fios[0] and n_falhas == 0 and not sobras and codigo == 0
        print(f"\nveredito: {'APROVADO' if aprovado else 'REPROVADO'} — memória "
              f"{'estável' if mem[0] else 'CRESCEU'} (máx. da segunda metade "
              f"{mem[2] / 1024:.1f} MiB, minuto {mem[4]} {mem[1] / 1024:.1f} MiB, limite "
              f"{mem[3] / 1024:.1f}); descritores {'estáveis' if fds[0] else 'CRESCERAM'} "
              f"({fds[2]} contra {fds[1]}, limite {fds[3]:.0f}; depois da carga "
              f"{depois['fds']} com {depois['sockets']} sockets, ocioso {ocioso['fds']} com "
              f"{ocioso['sockets']}); threads "
              f"{'estáveis' if fios[0] else 'CRESCERAM'} ({fios[2]} contra {fios[1]}); "
              f"{n_falhas} falhas em {total} pedidos",
              flush=True)
        return 0 if aprovado else 1
    finally:
        for p in processos:
            if p.is_alive():
                p.kill()
        if agente is not None and agente.poll() is None:
            agente.kill()
            agente.wait()
        shutil.rmtree(raiz, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
