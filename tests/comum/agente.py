"""What the black-box suites share: one agent process (the built executable, or the Windows one
under Wine) with its own data folder and free ports, spoken to over real TLS and TCP sockets on
127.0.0.1, and its log read and checked when it stops; the fixtures (certificates and PFX files
made with the openssl command) and the checks of what the agent signed.

The suites import it as `comum.agente`, with the tests folder on the module path, as CTest runs
them (its ENVIRONMENT gives PYTHONPATH=<source>/tests). By hand, from the source folder:

  PYTHONPATH=tests python3 tests/integration/servico_test.py build-asan/orvalis-assinador

A suite sets EXECUTAVEL before its first agent starts.
"""

import base64
import collections
import hashlib
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

EXECUTAVEL = None  # set by the suite, from its command line

GUARDA = 20.0  # failure guard for any single wait on the agent
TOKEN = "0123456789abcdef" * 3
SENHA_PFX = "s3nha-ação-Ω"  # non-ASCII, to check the PKCS #12 password conversion

# The agent's limits and its answers, as the suites check them.
LIMITE_ASSINAR = 1_048_576
LIMITE_A1 = 12_582_912
LIMITE_CONFIG = 4_096

ERRO_AUTOSTART = "falha ao alterar inicialização automática: "
ERRO_CORPO = "corpo da requisição inválido: "
ERRO_OBRIGATORIOS = "certificado_id e hash_base64 são obrigatórios"
ERRO_BASE64_HASH = "hash_base64 não é base64 válido: "
ERRO_NAO_ENCONTRADO = "falha ao assinar: certificado não encontrado ou não está mais disponível"
ERRO_A1_OBRIGATORIOS = "pfx_base64 e senha são obrigatórios"
ERRO_BASE64_PFX = "pfx_base64 não é base64 válido: "
ERRO_PFX = "não foi possível abrir o certificado A1 (senha incorreta ou arquivo inválido): "
ERRO_PFX_GRANDE = "arquivo .pfx grande demais: "
CORPO_403 = '{"erro":"origem não autorizada"}\n'.encode()
CORPO_401 = '{"erro":"token de pareamento ausente ou inválido"}\n'.encode()

LINHA_LOG = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(INFO|WARN|ERROR)\] (.*)")
# "METHOD path -> duration", the duration in the compact form (0s, 15ms, 1.5s, 2m0.004s).
LINHA_REQUISICAO = re.compile(
    r"([A-Z]+) (/\S*) -> (0s|[1-9]\d{0,2}ms|(?:\d+h)?(?:\d+m)?\d+(?:\.\d{0,2}[1-9])?s)")


def segundos_do_log(duracao):
    """A duration as the log writes it (0s, 15ms, 1.5s, 2m0.004s), in seconds."""
    if duracao.endswith("ms"):
        return int(duracao[:-2]) / 1000
    h, m, s = re.fullmatch(r"(?:(\d+)h)?(?:(\d+)m)?(\d+(?:\.\d+)?)s", duracao).groups()
    return int(h or 0) * 3600 + int(m or 0) * 60 + float(s)


# ---------------------------------------------------------------------------------------------
# Small helpers


def _cota_do_cgroup():
    """The CPU quota of this process's cgroup and its ancestors, in CPUs rounded up, or None."""
    try:
        with open("/proc/self/cgroup") as f:
            linhas = f.read().splitlines()
    except OSError:
        return None
    v1 = [ln.split(":", 2)[2] for ln in linhas
          if ln.count(":") >= 2 and "cpu" in ln.split(":", 2)[1].split(",")]
    v2 = [ln.split(":", 2)[2] for ln in linhas if ln.startswith("0::")]
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers") and not v1:
        topo, relativo = "/sys/fs/cgroup", (v2 or ["/"])[0]
    elif v1:
        topo = ("/sys/fs/cgroup/cpu,cpuacct" if os.path.isdir("/sys/fs/cgroup/cpu,cpuacct")
                else "/sys/fs/cgroup/cpu")
        relativo = v1[0]
    else:
        return None
    pasta = os.path.normpath(os.path.join(topo, relativo.lstrip("/")))
    if not os.path.isdir(pasta) or os.path.commonpath([topo, pasta]) != topo:
        pasta = topo

    def ler(nome):
        try:
            with open(os.path.join(pasta, nome)) as f:
                return f.read().split()
        except OSError:
            return None

    menor = None
    while True:
        max_, quota, periodo = ler("cpu.max"), ler("cpu.cfs_quota_us"), ler("cpu.cfs_period_us")
        par = max_ if max_ is not None else ((quota or []) + (periodo or []))
        if len(par) == 2 and all(x.isdigit() for x in par) and int(par[0]) > 0 and int(par[1]) > 0:
            cpus = max(1, -(-int(par[0]) // int(par[1])))
            menor = cpus if menor is None else min(menor, cpus)
        if pasta == topo:
            return menor
        pasta = os.path.dirname(pasta)


def nucleos_disponiveis():
    """The CPUs this process may keep busy, as the agent counts them for its per-core pools:
    its affinity, lowered to its cgroup's quota."""
    n = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    cota = _cota_do_cgroup()
    return max(1, min(n, cota) if cota else n)


def porta_livre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def contexto_tls(versao=None, nivel_baixo=False):
    """A client context that accepts the agent's self-made certificate."""
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    if nivel_baixo:
        # Lets this side offer old versions, so only the server's own rule can refuse them.
        c.set_ciphers("DEFAULT:@SECLEVEL=0")
    if versao is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.1 is asked on purpose
            c.minimum_version = versao
            c.maximum_version = versao
    return c


CLIENTE_TLS = contexto_tls()


def openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return r.stdout


def b64(dados):
    return base64.b64encode(dados).decode()


def corpo_json(valor):
    return json.dumps(valor, ensure_ascii=False).encode()


def corpo_com_tamanho(tamanho, membros):
    """A JSON object holding `membros` plus an unknown member that pads it to `tamanho` bytes."""
    prefixo = json.dumps(membros)[:-1] + ', "preenchimento": "'
    sufixo = '"}'
    falta = tamanho - len(prefixo) - len(sufixo)
    corpo = (prefixo + "x" * falta + sufixo).encode()
    assert len(corpo) == tamanho
    return corpo


def em_pedacos(corpo, tamanho=100_000):
    """`corpo` in the chunked transfer coding."""
    partes = [corpo[i:i + tamanho] for i in range(0, len(corpo), tamanho)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in partes) + b"0\r\n\r\n"


def erro_exato(mensagem):
    return ('{"erro":' + json.dumps(mensagem, ensure_ascii=False) + "}\n").encode()


def receber_ate_fechar(sock, guarda=GUARDA):
    """Everything the peer sends until it closes; a reset counts as a close."""
    sock.settimeout(guarda)
    partes = []
    try:
        while True:
            dados = sock.recv(65536)
            if not dados:
                break
            partes.append(dados)
    except (ConnectionResetError, ssl.SSLEOFError):
        pass
    return b"".join(partes)


def receber_cabecalho(sock):
    dados = b""
    sock.settimeout(GUARDA)
    while b"\r\n\r\n" not in dados:
        parte = sock.recv(4096)
        if not parte:
            break
        dados += parte
    return dados


def conectar(porta, tls):
    sock = socket.create_connection(("127.0.0.1", porta), timeout=GUARDA)
    if tls:
        sock = CLIENTE_TLS.wrap_socket(sock)
    return sock


def verificar_assinatura(publica, digest, assinatura, hash_nome=None):
    """Whether `openssl pkeyutl -verify` accepts `assinatura` of `digest` under the public key in
    the PEM file `publica`; `hash_nome` (sha256, ...) where the scheme names the digest (RSA's
    PKCS #1 v1.5 DigestInfo; for ECDSA it also checks the digest's length)."""
    with tempfile.TemporaryDirectory() as d:
        dig, sig = os.path.join(d, "digest"), os.path.join(d, "sig")
        with open(dig, "wb") as f:
            f.write(digest)
        with open(sig, "wb") as f:
            f.write(assinatura)
        extra = ["-pkeyopt", "digest:" + hash_nome] if hash_nome else []
        r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publica,
                            "-in", dig, "-sigfile", sig, *extra], capture_output=True)
        return r.returncode == 0


# ---------------------------------------------------------------------------------------------
# Ed25519 (RFC 8032, section 6's reference arithmetic), only to verify: openssl 3.0 verifies
# pure Ed25519 but not the prehashed variant the agent signs with.

_P = 2**255 - 19
_L = 2**252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_I = pow(2, (_P - 1) // 4, _P)


def _x_de(y, sinal):
    if y >= _P:
        return None
    x2 = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P) % _P
    if x2 == 0:
        return None if sinal else 0
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P != 0:
        x = x * _I % _P
    if (x * x - x2) % _P != 0:
        return None
    return _P - x if (x & 1) != sinal else x


def _somar(a, b):
    A = (a[1] - a[0]) * (b[1] - b[0]) % _P
    B = (a[1] + a[0]) * (b[1] + b[0]) % _P
    C = 2 * a[3] * b[3] * _D % _P
    D = 2 * a[2] * b[2] % _P
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % _P, G * H % _P, F * G % _P, E * H % _P)


def _multiplicar(s, p):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = _somar(q, p)
        p = _somar(p, p)
        s >>= 1
    return q


def _ponto(codificado):
    if len(codificado) != 32:
        return None
    y = int.from_bytes(codificado, "little")
    x = _x_de(y & ((1 << 255) - 1), y >> 255)
    return None if x is None else (x, y & ((1 << 255) - 1), 1, x * (y & ((1 << 255) - 1)) % _P)


_GY = 4 * pow(5, _P - 2, _P) % _P
_G = (_x_de(_GY, 0), _GY, 1, _x_de(_GY, 0) * _GY % _P)


# RFC 8032, section 7.3: Ed25519ph of "abc", to check the verifier itself.
RFC8032_PH_PUBLICA = bytes.fromhex(
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf")
RFC8032_PH_ASSINATURA = bytes.fromhex(
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406")


def ed25519_verifica(publica, mensagem, assinatura, prehash):
    """Verifies pure Ed25519 over `mensagem`, or Ed25519ph (empty context) where `mensagem`
    is already SHA-512(M)."""
    a, r = _ponto(publica), _ponto(assinatura[:32])
    if a is None or r is None or len(assinatura) != 64:
        return False
    s = int.from_bytes(assinatura[32:], "little")
    if s >= _L:
        return False
    dominio = b"SigEd25519 no Ed25519 collisions\x01\x00" if prehash else b""
    k = int.from_bytes(hashlib.sha512(dominio + assinatura[:32] + publica + mensagem).digest(),
                       "little") % _L
    esquerda, direita = _multiplicar(s, _G), _somar(r, _multiplicar(k, a))
    return ((esquerda[0] * direita[2] - direita[0] * esquerda[2]) % _P == 0 and
            (esquerda[1] * direita[2] - direita[1] * esquerda[2]) % _P == 0)


# ---------------------------------------------------------------------------------------------
# Fixtures: three self-signed certificates with their keys, packed as PFX files.


class Chave:
    def __init__(self, pasta, nome, novachave, cn, legado=False):
        self.nome = nome
        self.cn = cn
        chave, cert = os.path.join(pasta, nome + ".key"), os.path.join(pasta, nome + ".crt")
        openssl("req", "-x509", "-newkey", novachave[0], *novachave[1:], "-nodes", "-utf8",
                "-keyout", chave, "-out", cert, "-subj", "/CN=" + cn, "-days", "400")
        self.chave_pem, self.cert_pem = chave, cert
        self.publica = os.path.join(pasta, nome + ".pub")
        with open(self.publica, "wb") as f:
            f.write(openssl("x509", "-in", cert, "-pubkey", "-noout"))
        self.der = openssl("x509", "-in", cert, "-outform", "DER")
        self.id = hashlib.sha256(self.der).hexdigest()
        fim = openssl("x509", "-in", cert, "-noout", "-enddate").decode().strip()
        self.validade = time.strftime(
            "%Y-%m-%dT%H:%M:%SZ", time.strptime(fim.split("=", 1)[1], "%b %d %H:%M:%S %Y GMT"))
        pfx = os.path.join(pasta, nome + ".pfx")
        openssl("pkcs12", "-export", "-inkey", chave, "-in", cert, "-out", pfx,
                "-passout", "pass:" + SENHA_PFX, *(["-legacy"] if legado else []))
        with open(pfx, "rb") as f:
            self.pfx = f.read()

    def publica_crua(self):
        """The raw 32-byte Ed25519 public key: the end of its SubjectPublicKeyInfo."""
        return openssl("pkey", "-pubin", "-in", self.publica, "-outform", "DER")[-32:]

    def verifica(self, digest, assinatura, hash_nome):
        return verificar_assinatura(self.publica, digest, assinatura,
                                    hash_nome if self.nome == "rsa" else None)


FIXTURES = None


def sob_tsan():
    """Whether the agent under test was built with ThreadSanitizer."""
    r = subprocess.run(["ldd", EXECUTAVEL], capture_output=True, text=True, check=False)
    return "libtsan" in r.stdout


def sob_asan():
    """Whether the agent under test was built with AddressSanitizer, whose allocator keeps
    what is freed in its own pools instead of giving it back to the system."""
    r = subprocess.run(["ldd", EXECUTAVEL], capture_output=True, text=True, check=False)
    return "libasan" in r.stdout


def fixtures():
    global FIXTURES
    if FIXTURES is None:
        pasta = tempfile.mkdtemp(prefix="orvalis-fixtures-")
        FIXTURES = {
            "rsa": Chave(pasta, "rsa", ["rsa:2048"], "FULANO DE TAL:12345678901", legado=True),
            "ec": Chave(pasta, "ec", ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
                        "JOÃO DA SILVA:98765432100"),
            "ed25519": Chave(pasta, "ed25519", ["ed25519"],
                             "EMPRESA EXEMPLO LTDA:12345678000199"),
        }
        # A file that carries a second certificate besides the holder's.
        cadeia = os.path.join(pasta, "cadeia.pfx")
        openssl("pkcs12", "-export", "-inkey", FIXTURES["rsa"].chave_pem,
                "-in", FIXTURES["rsa"].cert_pem, "-certfile", FIXTURES["ec"].cert_pem,
                "-out", cadeia, "-passout", "pass:" + SENHA_PFX)
        with open(cadeia, "rb") as f:
            FIXTURES["cadeia"] = f.read()
        FIXTURES["pasta"] = pasta
    return FIXTURES


# ---------------------------------------------------------------------------------------------
# One agent process with its own data folder, and what its log must hold when it stops.


class Resposta:
    def __init__(self, status, cabecalhos, corpo):
        self.status, self.cabecalhos, self.corpo = status, cabecalhos, corpo

    def json(self):
        return json.loads(self.corpo)

    def __repr__(self):
        return f"<{self.status} {dict(self.cabecalhos)} {self.corpo[:300]!r}>"


class Agente:
    def __init__(self, ambiente_extra=None, ocupar_porta_ui=False, ocupar_ipv6_ui=False,
                 ocupar_porta=False, **config):
        self.pasta_raiz = tempfile.TemporaryDirectory(prefix="orvalis-agente-")
        raiz = self.pasta_raiz.name
        self.dados = os.path.join(raiz, "OrvalisAssinador")
        self.log = os.path.join(self.dados, "logs", "agente.log")
        self.porta = porta_livre()
        self.porta_ui = porta_livre()
        while self.porta_ui == self.porta:
            self.porta_ui = porta_livre()
        self.ocupante = None
        if ocupar_porta_ui or ocupar_ipv6_ui or ocupar_porta:
            # Another program holds the plain-HTTP port, on 127.0.0.1 or on [::1], or the
            # HTTPS port on 127.0.0.1, before the agent starts.
            familia = socket.AF_INET6 if ocupar_ipv6_ui else socket.AF_INET
            self.ocupante = socket.socket(familia)
            if ocupar_ipv6_ui:
                self.ocupante.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self.ocupante.bind(("::1" if ocupar_ipv6_ui else "127.0.0.1",
                                self.porta if ocupar_porta else self.porta_ui))
            self.ocupante.listen()
        os.makedirs(self.dados)
        cfg = {"porta": str(self.porta), "porta_ui": str(self.porta_ui),
               "iniciar_com_windows": False, "token_pareamento": TOKEN}
        cfg.update(config)
        with open(os.path.join(self.dados, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        # Every folder the agent could look for is under the temporary root.
        # A session folder of its own (one agent per session), and no desktop unless a
        # test brings one.
        sessao = self.sessao = os.path.join(raiz, "run")
        os.makedirs(sessao, mode=0o700)
        ambiente = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        ambiente.update(AppData=raiz, HOME=raiz, XDG_CONFIG_HOME=os.path.join(raiz, "xdg"),
                        XDG_RUNTIME_DIR=sessao)
        ambiente.update(ambiente_extra or {})
        self.saida = open(os.path.join(raiz, "stderr.txt"), "w+b")
        self.processo = self.iniciar(ambiente)
        self.requisicoes = collections.Counter()  # (method, path) → expected request-log lines
        self.avisos = []                          # ("=" or "^", text) → one WARN line each
        self.linhas = []                          # (regular expression, count) of other lines
        self.proibidos = []                       # texts that must never be logged
        self._trava = threading.Lock()            # requests may come from several threads
        self._aguardar_portas()
        with open(os.path.join(self.dados, "config.json"), encoding="utf-8") as f:
            self.token = json.load(f)["token_pareamento"]

    def iniciar(self, ambiente):
        return subprocess.Popen([EXECUTAVEL], env=ambiente, stdin=subprocess.DEVNULL,
                                stdout=self.saida, stderr=self.saida)

    def _aguardar_portas(self):
        limite = time.monotonic() + GUARDA
        for porta in (self.porta, self.porta_ui):
            while True:
                if self.processo.poll() is not None:
                    raise AssertionError(f"agent ended at start: {self.erro_padrao()}")
                try:
                    socket.create_connection(("127.0.0.1", porta), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > limite:
                        raise AssertionError(f"port {porta} never opened: {self.erro_padrao()}")
                    time.sleep(0.02)

    def erro_padrao(self):
        self.saida.seek(0)
        return self.saida.read().decode(errors="replace")

    # -- requests

    def requisitar(self, metodo, caminho, corpo=None, cabecalhos=None, tls=True,
                   registrada=True, caminho_log=None, contexto=None):
        porta = self.porta if tls else self.porta_ui
        if tls:
            conexao = http.client.HTTPSConnection("127.0.0.1", porta, timeout=GUARDA,
                                                  context=contexto or CLIENTE_TLS)
        else:
            conexao = http.client.HTTPConnection("127.0.0.1", porta, timeout=GUARDA)
        # A list of pairs may repeat a header; a dict may not.
        itens = list(cabecalhos.items()) if isinstance(cabecalhos, dict) else list(cabecalhos or [])
        nomes = {n.lower() for n, _ in itens}
        try:
            conexao.putrequest(metodo, caminho, skip_host="host" in nomes,
                               skip_accept_encoding=True)
            for nome, valor in itens:
                conexao.putheader(nome, valor)
            if corpo is not None and not nomes & {"content-length", "transfer-encoding"}:
                conexao.putheader("Content-Length", str(len(corpo)))
            conexao.endheaders(corpo)
            r = conexao.getresponse()
            resposta = Resposta(r.status, r.headers, r.read())
        finally:
            conexao.close()
        if registrada:
            self.contar(metodo, caminho_log or caminho.split("?")[0])
        return resposta

    def contar(self, metodo, caminho, vezes=1):
        with self._trava:
            self.requisicoes[(metodo, caminho)] += vezes

    def com_token(self, **extra):
        return {"X-Pairing-Token": self.token, **extra}

    def assinar(self, membros, extra=None, **kw):
        corpo = membros if isinstance(membros, bytes) else corpo_json(membros)
        return self.requisitar("POST", "/assinar-hash", corpo,
                               self.com_token(**{"Content-Type": "application/json"},
                                              **(extra or {})), **kw)

    def carregar_a1(self, membros, **kw):
        corpo = membros if isinstance(membros, bytes) else corpo_json(membros)
        return self.requisitar("POST", "/certificados/a1", corpo,
                               self.com_token(**{"Content-Type": "application/json"}), **kw)

    # -- what the log must hold

    def espera_aviso(self, mensagem, prefixo=False):
        with self._trava:
            self.avisos.append(("^" if prefixo else "=", mensagem))

    def espera_linha(self, expressao, vezes=1):
        self.linhas.append((expressao, vezes))

    # -- stop

    def sinalizar(self):
        self.processo.send_signal(signal.SIGTERM)

    def esperar(self, guarda=GUARDA):
        try:
            return self.processo.wait(timeout=guarda)
        except subprocess.TimeoutExpired:
            self.processo.kill()
            self.processo.wait()
            raise AssertionError(f"agent still running {guarda}s after SIGTERM")

    def parar(self):
        """SIGTERM, exit code 0, and the log's lines (level, message)."""
        if self.processo.poll() is None:
            self.sinalizar()
        codigo = self.esperar()
        if codigo != 0:
            raise AssertionError(f"exit code {codigo}; stderr:\n{self.erro_padrao()}")
        return self.ler_log()

    def ler_log(self):
        with open(self.log, encoding="utf-8") as f:
            texto = f.read()
        linhas = []
        for linha in texto.splitlines():
            m = LINHA_LOG.fullmatch(linha)
            if not m:
                raise AssertionError(f"malformed log line: {linha!r}")
            linhas.append((m.group(1), m.group(2)))
        for proibido in self.proibidos:
            if proibido in texto:
                raise AssertionError(f"the log holds {proibido!r}")
        return linhas

    def conferir_log(self, linhas):
        """Every request left exactly one request-log line, every refusal answered through the
        error helper exactly one WARN line, and nothing else was warned."""
        problemas = []
        if not linhas or linhas[-1] != ("INFO", "agente encerrado"):
            problemas.append(f"last line is {linhas[-1:]}, not 'agente encerrado'")
        vistas = collections.Counter()
        for nivel, msg in linhas:
            m = LINHA_REQUISICAO.fullmatch(msg)
            if nivel == "INFO" and m:
                vistas[(m.group(1), m.group(2))] += 1
        for chave in sorted(set(vistas) | set(self.requisicoes)):
            if vistas[chave] != self.requisicoes[chave]:
                problemas.append(f"request log {chave}: {vistas[chave]} lines, "
                                 f"{self.requisicoes[chave]} requests")
        pendentes = list(self.avisos)
        for msg in [m for n, m in linhas if n == "WARN"]:
            achou = next((e for e in pendentes if e == ("=", msg)), None) or next(
                (e for e in pendentes if e[0] == "^" and msg.startswith(e[1])), None)
            if achou:
                pendentes.remove(achou)
            else:
                problemas.append(f"unexpected WARN line: {msg!r}")
        problemas += [f"missing WARN line: {e}" for e in pendentes]
        problemas += [f"ERROR line: {m!r}" for n, m in linhas if n == "ERROR"]
        for expressao, vezes in self.linhas:
            n = sum(1 for _, m in linhas if re.fullmatch(expressao, m))
            if n != vezes:
                problemas.append(f"{n} lines match {expressao!r}, expected {vezes}")
        if problemas:
            raise AssertionError("log:\n  " + "\n  ".join(problemas) + "\nfull log:\n  " +
                                 "\n  ".join(f"[{n}] {m}" for n, m in linhas))

    def liberar(self):
        """Ends the process if a failure left it running, and removes its folder."""
        if self.processo.poll() is None:
            self.processo.kill()
            self.processo.wait()
        self.saida.close()
        if self.ocupante is not None:
            self.ocupante.close()
        self.pasta_raiz.cleanup()

    def encerrar(self):
        try:
            self.conferir_log(self.parar())
        finally:
            self.liberar()


class ComAgente(unittest.TestCase):
    """Tests that share one agent; it is stopped and its log checked once they all ran."""

    configuracao = {}

    @classmethod
    def setUpClass(cls):
        cls.agente = Agente(**cls.configuracao)

    @classmethod
    def tearDownClass(cls):
        cls.agente.encerrar()


class AgenteNoTerminal(Agente):
    """The agent with a terminal (a pseudo-terminal) as its standard error."""

    def iniciar(self, ambiente):
        self.terminal, escravo = pty.openpty()
        self.dito = b""
        try:
            return subprocess.Popen([EXECUTAVEL], env=ambiente, stdin=subprocess.DEVNULL,
                                    stdout=self.saida, stderr=escravo)
        finally:
            os.close(escravo)

    def ler_terminal(self, ate=None, guarda=GUARDA):
        """What the terminal has shown: until `ate` appears, or until the agent has gone."""
        limite = time.monotonic() + guarda
        while ate is None or ate not in self.dito:
            if time.monotonic() > limite:
                raise AssertionError(f"{ate!r} never shown; the terminal showed {self.dito!r}")
            prontos, _, _ = select.select([self.terminal], [], [], 0.2)
            if not prontos:
                continue
            try:
                bloco = os.read(self.terminal, 4096)
            except OSError:  # EIO: every writer has gone
                bloco = b""
            if not bloco:
                if ate is None:
                    break
                raise AssertionError(f"{ate!r} never shown; the terminal showed {self.dito!r}")
            self.dito += bloco
        return self.dito.decode().replace("\r\n", "\n")

    def liberar(self):
        super().liberar()
        os.close(self.terminal)


def segunda_copia(caso, a, executavel, nome):
    """A second copy of `executavel` in agent `a`'s folder, with a leftover of an update beside
    it; returns its path and a check that neither it, the agent's config.json nor its log has
    been touched since."""
    copia = os.path.join(a.pasta_raiz.name, "bin", nome)
    os.makedirs(os.path.dirname(copia))
    shutil.copy2(executavel, copia)
    with open(copia + ".old", "w") as f:
        f.write("versão anterior")
    antes = {c: os.stat(c).st_mtime_ns for c in
             (os.path.join(a.dados, "config.json"), a.log, copia + ".old")}
    with open(a.log, "rb") as f:
        log_antes = f.read()

    def intocados():
        for caminho, mtime in antes.items():
            caso.assertEqual(os.stat(caminho).st_mtime_ns, mtime, caminho)
        with open(a.log, "rb") as f:
            caso.assertEqual(f.read(), log_antes)
    return copia, intocados
