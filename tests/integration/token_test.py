#!/usr/bin/env python3
"""Black-box tests of A3 certificates on Linux: the built agent with a SoftHSM2 token (made by
tests/platform/certstore/token_teste.sh, found through p11-kit's registry) and a fake `pinentry`
first on PATH that records what it is asked and answers from a script. The agent harness is
tests/comum/agente.py; run with a display (xvfb-run), which the PIN prompt needs.

Usage (from the source folder; CTest sets PYTHONPATH itself):
  PYTHONPATH=tests xvfb-run -a python3 tests/integration/token_test.py \\
      <path to orvalis-assinador> [unittest options]
"""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from comum import agente as s

RAIZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT_TOKEN = os.path.join(RAIZ, "tests", "platform", "certstore", "token_teste.sh")
PIN = "7391-ção"
ROTULO = "ORVALIS A3"
MODELO = None  # the token folder made once; each agent gets a copy
MODULO_REMOVIVEL = os.environ.get("ORVALIS_TOKEN_REMOVIVEL")  # token_removivel.so

# The token's certificates (file name → holder), as token_teste.sh makes them. "ac" is the
# authority's and is never listed.
LISTADOS = {
    "rsa": "FULANO DE TAL:12345678901",
    "ec": "JOÃO DA SILVA:98765432100",
    "semchave": "SEM CHAVE:11122233344",
    "outroid": "FULANO DE TAL OUTRO:12345678901",
    "trocada": "CHAVE TROCADA:55566677788",
}
PREFIXO_A3 = ("falha ao assinar: obter signer A3 (token conectado? PIN cancelado?): acessar chave "
              "privada do certificado no token (PIN cancelado ou token removido?): ")

# Speaks Assuan as pinentry does. Each GETPIN takes the next answer from respostas.json (the
# right PIN once they run out) and appends what it was asked to pedidos.jsonl.
PINENTRY = r'''#!/usr/bin/env python3
import json, os, sys, time, urllib.parse
pasta = os.environ["ORVALIS_PINENTRY_PASTA"]
def proxima():
    caminho = os.path.join(pasta, "respostas.json")
    with open(caminho, encoding="utf-8") as f:
        respostas = json.load(f)
    if not respostas:
        with open(os.path.join(pasta, "pin"), encoding="utf-8") as f:
            return {"pin": f.read()}
    with open(caminho, "w", encoding="utf-8") as f:
        json.dump(respostas[1:], f)
    return respostas[0]
out = sys.stdout.buffer
out.write(b"OK Pleased to meet you\n")
out.flush()
pedido = {}
for linha in sys.stdin.buffer:
    comando, _, argumento = linha.rstrip(b"\n").decode().partition(" ")
    if comando == "GETPIN":
        r = proxima()
        if "criar" in r:
            open(r["criar"], "w").close()
        if "esperar" in r:
            open(os.path.join(pasta, "aberto"), "w").close()
            while not os.path.exists(r["esperar"]):
                time.sleep(0.05)
        if "dormir" in r:
            with open(os.path.join(pasta, "dormindo.tmp"), "w") as f:
                f.write(str(os.getpid()))
            os.replace(os.path.join(pasta, "dormindo.tmp"), os.path.join(pasta, "dormindo"))
            time.sleep(3600)
        with open(os.path.join(pasta, "pedidos.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(pedido, ensure_ascii=False) + "\n")
        if "pin" in r:
            dados = urllib.parse.quote(r["pin"], safe="").encode()
            out.write(b"D " + dados + b"\nOK\n")
        else:
            out.write(b"ERR 83886179 Operation cancelled <Pinentry>\n")
    elif comando == "BYE":
        out.write(b"OK closing connection\n")
        out.flush()
        break
    else:
        pedido[comando] = urllib.parse.unquote(argumento)
        out.write(b"OK\n")
    out.flush()
'''


def ferramentas():
    return (shutil.which("softhsm2-util") and shutil.which("pkcs11-tool")
            and os.path.exists("/usr/lib/softhsm/libsofthsm2.so"))


def modelo():
    global MODELO
    if MODELO is None:
        MODELO = tempfile.mkdtemp(prefix="orvalis-token-")
        subprocess.run(["bash", SCRIPT_TOKEN, MODELO], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "PIN_TOKEN": PIN})
    return MODELO


class Certificado:
    def __init__(self, pasta, nome):
        self.nome = nome
        self.pem = os.path.join(pasta, nome + ".crt")
        with open(os.path.join(pasta, nome + ".der"), "rb") as f:
            self.der = f.read()
        self.id = hashlib.sha256(self.der).hexdigest()
        self.publica = os.path.join(pasta, nome + ".certpub")
        with open(self.publica, "wb") as f:
            f.write(s.openssl("x509", "-in", self.pem, "-pubkey", "-noout"))
        fim = s.openssl("x509", "-in", self.pem, "-noout", "-enddate").decode().strip()
        self.validade = time.strftime(
            "%Y-%m-%dT%H:%M:%SZ", time.strptime(fim.split("=", 1)[1], "%b %d %H:%M:%S %Y GMT"))

    def info(self):
        titular = LISTADOS[self.nome]
        return {"id": self.id, "tipo": "A3", "titular": titular,
                "documento": titular.rsplit(":", 1)[1], "emissor": "AC TESTE ORVALIS",
                "validade": self.validade, "valido": True, "certificado_der": s.b64(self.der)}

    def verifica(self, digest, assinatura, hash_nome):
        return s.verificar_assinatura(self.publica, digest, assinatura, hash_nome)


def isolavel():
    """Whether this user may give a process a mount namespace of its own (root, usually)."""
    try:
        return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        return False


class AgenteIsolado(s.Agente):
    """An agent that sees only the PKCS #11 modules registered in `modulos`: p11-kit reads no
    user configuration as root, so the system folder is replaced in a mount namespace of the
    agent's own."""

    def __init__(self, modulos, **kw):
        self.modulos = modulos
        super().__init__(**kw)

    def iniciar(self, ambiente):
        script = ('mount --bind "$1" /usr/share/p11-kit/modules && '
                  '{ [ ! -d /etc/pkcs11/modules ] || mount --bind "$1" /etc/pkcs11/modules; } && '
                  'exec "$2"')
        return subprocess.Popen(["unshare", "-m", "sh", "-c", script, "sh", self.modulos,
                                 s.EXECUTAVEL], env=ambiente, stdin=subprocess.DEVNULL,
                                stdout=self.saida, stderr=self.saida)


class AgenteComToken:
    """An agent whose personal store is a copy of the test token, with the fake pinentry. With
    `removivel`, the token sits behind token_removivel.so, pulled out while the file `marca`
    exists (from the start when `ausente`), beside p11-kit's trust module alone, its PIN locked
    after `tentativas` wrong ones (0: never)."""

    def __init__(self, removivel=False, ausente=False, tentativas=0):
        self.pasta = tempfile.mkdtemp(prefix="orvalis-a3-")
        self.token = os.path.join(self.pasta, "token")
        shutil.copytree(modelo(), self.token)
        self.conf = os.path.join(self.token, "softhsm2.conf")
        with open(self.conf, "w") as f:
            f.write(f"directories.tokendir = {self.token}/tokens\nobjectstore.backend = file\n"
                    "log.level = ERROR\n")
        self.certs = {n: Certificado(self.token, n) for n in LISTADOS}
        self.pinentry = os.path.join(self.pasta, "pinentry-pasta")
        bin_ = os.path.join(self.pasta, "bin")
        os.makedirs(self.pinentry)
        os.makedirs(bin_)
        with open(os.path.join(bin_, "pinentry"), "w") as f:
            f.write(PINENTRY)
        os.chmod(os.path.join(bin_, "pinentry"), 0o755)
        with open(os.path.join(self.pinentry, "pin"), "w", encoding="utf-8") as f:
            f.write(PIN)
        self.responder([])
        ambiente = {
            "SOFTHSM2_CONF": self.conf,
            "PATH": bin_ + os.pathsep + os.environ["PATH"],
            "DISPLAY": os.environ.get("DISPLAY", ""),
            "ORVALIS_PINENTRY_PASTA": self.pinentry,
        }
        if not removivel:
            self.agente = s.Agente(ambiente_extra=ambiente)
        else:
            modulos = os.path.join(self.pasta, "modulos")
            os.makedirs(modulos)
            shutil.copy("/usr/share/p11-kit/modules/p11-kit-trust.module", modulos)
            with open(os.path.join(modulos, "softhsm2.module"), "w") as f:
                f.write(f"module: {MODULO_REMOVIVEL}\n")
            self.marca = os.path.join(self.pasta, "ausente")
            if ausente:
                open(self.marca, "w").close()
            ambiente["ORVALIS_TOKEN_AUSENTE"] = self.marca
            self.trocado = os.path.join(self.pasta, "trocado")
            ambiente["ORVALIS_TOKEN_TROCADO"] = self.trocado
            self.lento = os.path.join(self.pasta, "lento")
            ambiente["ORVALIS_TOKEN_LENTO"] = self.lento
            self.grande = os.path.join(self.pasta, "grande")
            ambiente["ORVALIS_TOKEN_GRANDE"] = self.grande
            ambiente["ORVALIS_TOKEN_TENTATIVAS"] = str(tentativas)
            self.agente = AgenteIsolado(modulos, ambiente_extra=ambiente)
        self.agente.proibidos.append(PIN)

    def responder(self, respostas):
        """The next answers of the pinentry: {"pin": text} or {"cancelar": True}; with
        "criar": path, that file is made first (as if while the user typed); with "esperar":
        path, the prompt (marked by the file `aberto`) is answered once that file exists;
        {"dormir": True} leaves the prompt open, its pid in the file `dormindo`."""
        with open(os.path.join(self.pinentry, "respostas.json"), "w", encoding="utf-8") as f:
            json.dump(respostas, f)

    def pedidos(self):
        try:
            with open(os.path.join(self.pinentry, "pedidos.jsonl"), encoding="utf-8") as f:
                return [json.loads(linha) for linha in f]
        except FileNotFoundError:
            return []

    def assinar(self, nome, hash_nome, mensagem=b"documento", **kw):
        digest = hashlib.new(hash_nome, mensagem).digest()
        r = self.agente.assinar({"certificado_id": self.certs[nome].id,
                                 "hash_base64": s.b64(digest), "algoritmo": hash_nome}, **kw)
        return r, digest

    def listar(self):
        r = self.agente.requisitar("GET", "/certificados", cabecalhos=self.agente.com_token())
        assert r.status == 200, r
        return r.json()["certificados"]

    def espera_assinados(self, contagem):
        for (nome, hash_nome), vezes in contagem.items():
            self.agente.espera_linha(re.escape(
                f"hash assinado com sucesso: certificado={self.certs[nome].id[:12]} "
                f"algoritmo={hash_nome}"), vezes)

    def encerrar(self):
        try:
            self.agente.encerrar()
        finally:
            shutil.rmtree(self.pasta, ignore_errors=True)


@unittest.skipUnless(ferramentas(), "softhsm2 or opensc (pkcs11-tool) not installed")
@unittest.skipUnless(os.environ.get("DISPLAY"), "no display for the PIN prompt (run in xvfb-run)")
class TokenTest(unittest.TestCase):
    def setUp(self):
        self.t = AgenteComToken()

    def tearDown(self):
        self.t.encerrar()

    def test_lista_e_assina_pedindo_o_pin_uma_vez(self):
        t, a = self.t, self.t.agente
        f = s.fixtures()
        r = a.carregar_a1({"pfx_base64": s.b64(f["rsa"].pfx), "senha": s.SENHA_PFX})
        self.assertEqual(r.status, 200, r)
        a.espera_linha(r"certificado A1 carregado em memória: .*")

        with self.subTest("the token's certificates first, as A3; no authority, no system root"):
            lista = t.listar()
            self.assertEqual(len(lista), len(LISTADOS) + 1, [c["titular"] for c in lista])
            a3, a1 = lista[:len(LISTADOS)], lista[len(LISTADOS):]
            esperados = sorted((c.info() for c in t.certs.values()), key=lambda i: i["id"])
            self.assertEqual(sorted(a3, key=lambda i: i["id"]), esperados)
            self.assertEqual([(c["tipo"], c["id"]) for c in a1], [("A1", f["rsa"].id)])
        self.assertEqual(t.pedidos(), [], "listing asks for no PIN")

        contagem = {}
        for nome in ("rsa", "ec", "outroid"):
            for hash_nome in ("sha256", "sha384", "sha512"):
                with self.subTest(nome=nome, hash=hash_nome):
                    r, digest = t.assinar(nome, hash_nome)
                    self.assertEqual(r.status, 200, r)
                    contagem[(nome, hash_nome)] = 1
                    assinatura = base64.b64decode(r.json()["assinatura_base64"])
                    self.assertTrue(t.certs[nome].verifica(digest, assinatura, hash_nome))

        with self.subTest("concurrent signatures on both keys from several clients"):
            erros = []

            def cliente(i):
                try:
                    for j in range(6):
                        nome = ("rsa", "ec")[(i + j) % 2]
                        r, digest = t.assinar(nome, "sha256", b"cliente %d %d" % (i, j))
                        assinatura = base64.b64decode(r.json()["assinatura_base64"])
                        if r.status != 200 or not t.certs[nome].verifica(digest, assinatura,
                                                                           "sha256"):
                            erros.append((i, j, r))
                except Exception as e:  # reported below, with the test's name
                    erros.append((i, e))

            clientes = [threading.Thread(target=cliente, args=(i,)) for i in range(6)]
            for c in clientes:
                c.start()
            for c in clientes:
                c.join()
            self.assertEqual(erros, [])
            contagem[("rsa", "sha256")] += 18
            contagem[("ec", "sha256")] += 18
        t.espera_assinados(contagem)

        pedidos = t.pedidos()
        self.assertEqual(len(pedidos), 1, pedidos)
        self.assertEqual(pedidos[0]["SETTITLE"], "Assinador Orvalis")
        self.assertEqual(pedidos[0]["SETPROMPT"], "PIN:")
        self.assertIn(f'"{ROTULO}"', pedidos[0]["SETDESC"])
        self.assertIn(LISTADOS["rsa"], pedidos[0]["SETDESC"])
        self.assertNotIn("SETERROR", pedidos[0])

        with self.subTest("keys that are not there or not the certificate's"):
            for nome, causa in (
                    ("semchave", "chave privada do certificado não encontrada no token"),
                    ("trocada", "a chave privada do token não corresponde ao certificado")):
                r, _ = t.assinar(nome, "sha256")
                self.assertEqual((r.status, r.json()), (422, {"erro": PREFIXO_A3 + causa}))
                a.espera_aviso(PREFIXO_A3 + causa)

    def test_pin_cancelado_e_incorreto(self):
        t, a = self.t, self.t.agente
        t.responder([{"cancelar": True}, {"pin": "0000"}])
        for causa in ("pedido de PIN cancelado pelo usuário", "PIN incorreto"):
            with self.subTest(causa):
                r, _ = t.assinar("ec", "sha256")
                self.assertEqual((r.status, r.json()), (422, {"erro": PREFIXO_A3 + causa}))
                a.espera_aviso(PREFIXO_A3 + causa)
        # Never retried on its own: the next request asks again, saying why.
        r, digest = t.assinar("ec", "sha256")
        self.assertEqual(r.status, 200, r)
        r2, _ = t.assinar("rsa", "sha512")
        self.assertEqual(r2.status, 200, r2)
        t.espera_assinados({("ec", "sha256"): 1, ("rsa", "sha512"): 1})
        pedidos = t.pedidos()
        self.assertEqual(len(pedidos), 3, pedidos)
        self.assertNotIn("SETERROR", pedidos[0])
        self.assertNotIn("SETERROR", pedidos[1])
        self.assertEqual(pedidos[2]["SETERROR"], "PIN incorreto")
        self.assertIn(LISTADOS["ec"], pedidos[2]["SETDESC"])

    def test_encerrar_com_o_pedido_de_pin_aberto(self):
        t, a = self.t, self.t.agente
        t.responder([{"dormir": True}])
        respostas = []

        def assinar():
            try:
                respostas.append(t.assinar("rsa", "sha256")[0])
            except OSError as e:
                respostas.append(e)

        pedido = threading.Thread(target=assinar)
        pedido.start()
        marca = os.path.join(t.pinentry, "dormindo")
        prazo = time.monotonic() + s.GUARDA
        while not os.path.exists(marca) and time.monotonic() < prazo:
            time.sleep(0.05)
        with open(marca) as f:
            pid = int(f.read())
        # Stopped with the prompt on screen: the prompt is closed at once, its request answered
        # as cancelled, and the agent stops without waiting for it or leaving it behind.
        a.espera_aviso(PREFIXO_A3 + "pedido de PIN cancelado pelo usuário")
        a.parar()
        pedido.join(s.GUARDA)
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "the PIN prompt outlived the agent")
        self.assertEqual(len(respostas), 1)
        r = respostas[0]
        self.assertEqual((r.status, r.json()),
                         (422, {"erro": PREFIXO_A3 + "pedido de PIN cancelado pelo usuário"}))

    def test_token_removido(self):
        t, a = self.t, self.t.agente
        r, _ = t.assinar("rsa", "sha256")
        self.assertEqual(r.status, 200, r)
        t.espera_assinados({("rsa", "sha256"): 1})
        subprocess.run(["softhsm2-util", "--delete-token", "--token", ROTULO], check=True,
                       stdout=subprocess.DEVNULL, env={**os.environ, "SOFTHSM2_CONF": t.conf})
        # Its certificates leave the store: the lookup no longer finds them.
        r, _ = t.assinar("rsa", "sha256")
        self.assertEqual((r.status, r.corpo), (422, s.erro_exato(s.ERRO_NAO_ENCONTRADO)))
        a.espera_aviso(s.ERRO_NAO_ENCONTRADO)
        self.assertEqual([c for c in t.listar() if c["tipo"] == "A3"], [])


def em_paralelo(funcao):
    """Runs `funcao` in a thread; the returned callable waits for and gives its result."""
    saida = []
    linha = threading.Thread(target=lambda: saida.append(funcao()))
    linha.start()

    def resultado():
        linha.join(s.GUARDA)
        assert saida, "the call did not end"
        return saida[0]
    return resultado


def espera_arquivo(caminho):
    prazo = time.monotonic() + s.GUARDA
    while not os.path.exists(caminho):
        assert time.monotonic() < prazo, f"{caminho} never appeared"
        time.sleep(0.05)


def a3(lista):
    return sorted(c["id"] for c in lista if c["tipo"] == "A3")


@unittest.skipUnless(ferramentas(), "softhsm2 or opensc (pkcs11-tool) not installed")
@unittest.skipUnless(os.environ.get("DISPLAY"), "no display for the PIN prompt (run in xvfb-run)")
@unittest.skipUnless(MODULO_REMOVIVEL, "ORVALIS_TOKEN_REMOVIVEL (token_removivel.so) not given")
@unittest.skipUnless(isolavel(), "no mount namespace for the agent's own module registry")
class TokenRemovivelTest(unittest.TestCase):
    def test_retirado_e_inserido_com_o_agente_rodando(self):
        t = AgenteComToken(removivel=True, ausente=True)
        try:
            a = t.agente
            todos = sorted(c.id for c in t.certs.values())
            self.assertEqual(a3(t.listar()), [])
            os.remove(t.marca)
            with self.subTest("plugged in: listed on the next listing, signs after one PIN"):
                self.assertEqual(a3(t.listar()), todos)
                for nome in ("rsa", "ec", "rsa"):
                    r, digest = t.assinar(nome, "sha256")
                    self.assertEqual(r.status, 200, r)
                    assinatura = base64.b64decode(r.json()["assinatura_base64"])
                    self.assertTrue(t.certs[nome].verifica(digest, assinatura, "sha256"))
                self.assertEqual(len(t.pedidos()), 1)
            open(t.marca, "w").close()
            with self.subTest("pulled out: gone from the listing and the lookup"):
                self.assertEqual(a3(t.listar()), [])
                r, _ = t.assinar("rsa", "sha256")
                self.assertEqual((r.status, r.corpo), (422, s.erro_exato(s.ERRO_NAO_ENCONTRADO)))
                a.espera_aviso(s.ERRO_NAO_ENCONTRADO)
            os.remove(t.marca)
            with self.subTest("plugged in again: the PIN is asked again, once"):
                for nome in ("ec", "rsa"):
                    r, _ = t.assinar(nome, "sha256")
                    self.assertEqual(r.status, 200, r)
                self.assertEqual(len(t.pedidos()), 2)
            t.espera_assinados({("rsa", "sha256"): 3, ("ec", "sha256"): 2})
        finally:
            t.encerrar()

    def test_token_trocado_durante_o_pedido_de_pin(self):
        t = AgenteComToken(removivel=True)
        try:
            # Another card goes into the reader while the first one's PIN is typed.
            t.responder([{"pin": PIN, "criar": t.trocado}])
            r, _ = t.assinar("rsa", "sha256")
            self.assertEqual((r.status, r.json()), (422, {"erro": PREFIXO_A3 + "token removido"}))
            t.agente.espera_aviso(PREFIXO_A3 + "token removido")
            os.remove(t.trocado)
            r, digest = t.assinar("rsa", "sha256")
            self.assertEqual(r.status, 200, r)
            assinatura = base64.b64decode(r.json()["assinatura_base64"])
            self.assertTrue(t.certs["rsa"].verifica(digest, assinatura, "sha256"))
            # The first card back: its PIN is asked for again.
            self.assertEqual(len(t.pedidos()), 2)
        finally:
            t.encerrar()

    def test_token_trocado_e_sessao_de_mesmo_numero(self):
        t = AgenteComToken(removivel=True)
        try:
            a = t.agente
            liberar = os.path.join(t.pasta, "liberar")
            t.responder([{"pin": PIN, "esperar": liberar}])
            assinatura = em_paralelo(lambda: t.assinar("rsa", "sha256")[0])
            espera_arquivo(os.path.join(t.pinentry, "aberto"))
            # Another card goes in while the PIN is typed, and a listing opens a session on it
            # that the module numbers as the prompt's session was; it lasts past the OK.
            open(t.trocado, "w").close()
            with open(t.lento, "w") as f:
                f.write("2")
            lista = em_paralelo(lambda: a.requisitar("GET", "/certificados",
                                                     cabecalhos=a.com_token()))
            time.sleep(0.5)
            os.remove(t.lento)
            open(liberar, "w").close()
            r = assinatura()
            self.assertEqual((r.status, r.json()), (422, {"erro": PREFIXO_A3 + "token removido"}))
            a.espera_aviso(PREFIXO_A3 + "token removido")
            self.assertEqual(lista().status, 200)
        finally:
            t.encerrar()

    def test_pedido_de_pin_depois_do_inicio_do_encerramento(self):
        t = AgenteComToken(removivel=True)
        try:
            a = t.agente
            t.responder([{"dormir": True}])
            # The request is still inside a slow token call when the stop begins.
            with open(t.lento, "w") as f:
                f.write("2")
            assinatura = em_paralelo(lambda: t.assinar("rsa", "sha256")[0])
            time.sleep(0.5)
            os.remove(t.lento)
            a.espera_aviso(PREFIXO_A3 + "pedido de PIN cancelado pelo usuário")
            a.parar()
            r = assinatura()
            self.assertEqual((r.status, r.json()),
                             (422, {"erro": PREFIXO_A3 + "pedido de PIN cancelado pelo usuário"}))
            self.assertEqual(t.pedidos(), [], "a PIN prompt was shown after the stop began")
        finally:
            t.encerrar()

    def test_modulo_que_pede_um_tamanho_absurdo(self):
        t = AgenteComToken(removivel=True)
        try:
            r, _ = t.assinar("rsa", "sha256")
            self.assertEqual(r.status, 200, r)
            open(t.grande, "w").close()
            r, _ = t.assinar("rsa", "sha256")
            self.assertEqual(r.status, 422, r)
            t.agente.espera_aviso(r.json()["erro"])
            os.remove(t.grande)
            # The session that held the broken operation was dropped: a new login, and it signs.
            r, _ = t.assinar("rsa", "sha256")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(len(t.pedidos()), 2)
            t.espera_assinados({("rsa", "sha256"): 2})
        finally:
            t.encerrar()

    def test_pin_bloqueado_nao_e_tentado(self):
        t = AgenteComToken(removivel=True, tentativas=2)
        try:
            a = t.agente
            t.responder([{"pin": "0000"}, {"pin": "1111"}])
            for causa in ("PIN incorreto", "PIN incorreto", "PIN bloqueado no token"):
                r, _ = t.assinar("rsa", "sha256")
                self.assertEqual((r.status, r.json()), (422, {"erro": PREFIXO_A3 + causa}))
                a.espera_aviso(PREFIXO_A3 + causa)
            # The locked PIN was not asked for; the second prompt warned of the last try.
            pedidos = t.pedidos()
            self.assertEqual(len(pedidos), 2, pedidos)
            self.assertEqual(pedidos[1]["SETERROR"],
                             "PIN incorreto — resta uma tentativa antes do bloqueio")
        finally:
            t.encerrar()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    s.EXECUTAVEL = os.path.abspath(sys.argv.pop(1))
    try:
        unittest.main(verbosity=2)
    finally:
        if MODELO is not None:
            shutil.rmtree(MODELO, ignore_errors=True)
        if s.FIXTURES is not None:
            shutil.rmtree(s.FIXTURES["pasta"], ignore_errors=True)


if __name__ == "__main__":
    main()
