#!/usr/bin/env python3
"""Black-box tests of the agent's local service: the built executable, started with its own
data folder and free ports, spoken to over real TLS and TCP sockets on 127.0.0.1, its log read
after it stops. Fixtures are made and signatures checked with the openssl command line. The
agent harness is tests/comum/agente.py.

Usage (from the source folder; CTest sets PYTHONPATH itself):
  PYTHONPATH=tests python3 tests/integration/servico_test.py <path to orvalis-assinador> \\
      [unittest options]
"""

import base64
import collections
import email.utils
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

from comum import agente
from comum.agente import (
    AgenteNoTerminal, CLIENTE_TLS, CORPO_401, CORPO_403, ComAgente, ERRO_A1_OBRIGATORIOS,
    ERRO_AUTOSTART, ERRO_BASE64_HASH, ERRO_BASE64_PFX, ERRO_CORPO, ERRO_NAO_ENCONTRADO,
    ERRO_OBRIGATORIOS, ERRO_PFX, ERRO_PFX_GRANDE, GUARDA, LIMITE_A1, LIMITE_ASSINAR, LIMITE_CONFIG,
    RFC8032_PH_ASSINATURA, RFC8032_PH_PUBLICA, SENHA_PFX, TOKEN, b64, conectar, contexto_tls,
    corpo_com_tamanho, corpo_json, ed25519_verifica, em_pedacos, erro_exato, fixtures,
    receber_ate_fechar, receber_cabecalho, segunda_copia)

ORIGEM_CONFIGURADA = "https://app.exemplo.com.br"
ORIGEM_COM_BARRA = "https://site.exemplo.com.br/"
DOMINIO = "agente.exemplo.test"
SENHA_ERRADA = "senha-errada-ação"

# The page as embedded in the program at build time.
PAGINA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "server",
                      "pagina", "config.html")
MEMBROS_DADOS = ["exigir_pareamento", "iniciar_com_windows", "origens_permitidas", "porta",
                 "token_pareamento", "versao"]

CABECALHOS_CORS = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                   "Access-Control-Allow-Headers", "Vary")


class RegistroDeRequisicoesTest(unittest.TestCase):
    def test_duracao_conta_desde_os_cabecalhos(self):
        """A request's line in the log counts from its headers: a body that comes late is in it."""
        a = agente.Agente()
        try:
            for tls in (True, False):
                with self.subTest(tls=tls), conectar(a.porta if tls else a.porta_ui, tls) as s:
                    s.sendall(b"POST /assinar-hash HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Content-Type: application/json\r\nContent-Length: 2\r\n"
                              b"Connection: close\r\nX-Pairing-Token: " + a.token.encode() +
                              b"\r\n\r\n")
                    time.sleep(1.2)
                    s.sendall(b"{}")
                    resposta = receber_ate_fechar(s)
                    self.assertTrue(resposta.startswith(b"HTTP/1.1 400 "), resposta[:200])
                    self.assertTrue(resposta.endswith(erro_exato(ERRO_OBRIGATORIOS)), resposta)
                a.contar("POST", "/assinar-hash")
                a.espera_aviso(ERRO_OBRIGATORIOS)
            linhas = a.parar()
            a.conferir_log(linhas)
            duracoes = [agente.segundos_do_log(m.group(3)) for n, msg in linhas
                        if n == "INFO" and (m := agente.LINHA_REQUISICAO.fullmatch(msg))]
            self.assertEqual(len(duracoes), 2, linhas)
            for d in duracoes:
                self.assertGreaterEqual(d, 1.1, linhas)
        finally:
            a.liberar()


class ServicoTest(ComAgente):
    configuracao = {"origens_permitidas": [ORIGEM_CONFIGURADA, ORIGEM_COM_BARRA],
                    "dominio_agente": DOMINIO}

    # -- status and routing

    def test_status_nas_duas_portas(self):
        a = self.agente
        esperado = b'{"exigir_pareamento":true,"status":"ativo","versao":"1.0.0"}\n'
        for tls in (True, False):
            with self.subTest(tls=tls):
                r = a.requisitar("GET", "/status", tls=tls)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.corpo, esperado)
                self.assertEqual(r.cabecalhos["Content-Type"], "application/json; charset=utf-8")
                for nome in CABECALHOS_CORS:
                    self.assertIsNone(r.cabecalhos[nome], nome)
                # IMF-fixdate, in UTC, now.
                data = r.cabecalhos["Date"]
                self.assertRegex(data, r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|"
                                       r"Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
                self.assertLess(abs(email.utils.parsedate_to_datetime(data).timestamp()
                                    - time.time()), 120, data)

                # HEAD: GET's status and headers, no body. A body sent anyway would be
                # read as the start of the next answer on the same connection.
                porta = a.porta if tls else a.porta_ui
                c = (http.client.HTTPSConnection("127.0.0.1", porta, timeout=GUARDA,
                                                 context=CLIENTE_TLS) if tls else
                     http.client.HTTPConnection("127.0.0.1", porta, timeout=GUARDA))
                try:
                    c.request("HEAD", "/status?x=1")
                    h = c.getresponse()
                    self.assertEqual(h.status, 200)
                    self.assertEqual(h.read(), b"")
                    self.assertEqual(h.headers["Content-Type"], r.cabecalhos["Content-Type"])
                    self.assertEqual(h.headers["Content-Length"], str(len(esperado)))
                    c.request("GET", "/status")
                    g = c.getresponse()
                    self.assertEqual((g.status, g.read()), (200, esperado))
                finally:
                    c.close()
                a.contar("HEAD", "/status")
                a.contar("GET", "/status")

    def test_metodo_nao_permitido_lista_os_metodos_do_caminho(self):
        a = self.agente
        casos = [
            ("POST", "/status", "GET, HEAD, OPTIONS"),
            ("DELETE", "/certificados", "GET, HEAD, OPTIONS"),
            ("GET", "/assinar-hash", "OPTIONS, POST"),
            ("HEAD", "/assinar-hash", "OPTIONS, POST"),
            ("PUT", "/certificados/a1", "OPTIONS, POST"),
            ("GET", "/certificados/a1/abc", "DELETE, OPTIONS"),
            ("GET", "/nao-existe", "OPTIONS"),
            ("POST", "/status/", "OPTIONS"),  # paths match exactly
            ("DELETE", "/certificados/a1/", "OPTIONS"),  # <id> is never empty
        ]
        for metodo, caminho, permitidos in casos:
            for tls in (True, False):
                with self.subTest(metodo=metodo, caminho=caminho, tls=tls):
                    # A foreign origin and no token: the router answers before any guard.
                    r = a.requisitar(metodo, caminho, b"" if metodo in ("POST", "PUT") else None,
                                     {"Origin": "https://evil.example"}, tls=tls)
                    self.assertEqual(r.status, 405)
                    self.assertEqual(r.cabecalhos["Allow"], permitidos)
                    self.assertEqual(r.corpo, b"" if metodo == "HEAD" else b"Method Not Allowed\n")
                    self.assertTrue(r.cabecalhos["Content-Type"].startswith("text/plain"))

    # -- guards

    def test_origens(self):
        a = self.agente
        p, u = a.porta, a.porta_ui
        casos = [
            (f"https://127.0.0.1:{p}", True),
            (f"https://localhost:{p}", True),
            (f"http://127.0.0.1:{u}", True),
            (f"http://localhost:{u}", True),
            (ORIGEM_CONFIGURADA, True),
            ("https://evil.example", False),
            (f"http://127.0.0.1:{p}", False),
            (f"https://127.0.0.1:{u}", False),
            ("https://127.0.0.1", False),
            (f"https://[::1]:{p}", False),
            (f"https://LOCALHOST:{p}", False),
            (f"https://localhost:{p}/", False),
            (ORIGEM_CONFIGURADA + "/", False),
            (ORIGEM_CONFIGURADA.upper(), False),
            (ORIGEM_CONFIGURADA + ":443", False),
            (ORIGEM_COM_BARRA.rstrip("/"), False),  # configured with a trailing "/"
            ("null", False),
        ]
        for origem, permitida in casos:
            for tls in (True, False):
                with self.subTest(origem=origem, tls=tls):
                    r = a.requisitar("GET", "/status", cabecalhos={"Origin": origem}, tls=tls)
                    if permitida:
                        self.assertEqual(r.status, 200)
                        self.assertEqual(r.json()["status"], "ativo")
                        self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"], origem)
                        self.assertEqual(r.cabecalhos["Access-Control-Allow-Methods"],
                                         "GET, POST, DELETE, OPTIONS")
                        self.assertEqual(r.cabecalhos["Access-Control-Allow-Headers"],
                                         "Content-Type, X-Pairing-Token")
                        self.assertEqual(r.cabecalhos["Vary"], "Origin")
                        self.assertIsNone(r.cabecalhos["Access-Control-Allow-Credentials"])
                        self.assertIsNone(r.cabecalhos["Access-Control-Max-Age"])
                    else:
                        self.assertEqual(r.status, 403)
                        self.assertEqual(r.corpo, CORPO_403)
                        self.assertEqual(r.cabecalhos["Content-Type"], "text/plain; charset=utf-8")
                        self.assertEqual(r.cabecalhos["X-Content-Type-Options"], "nosniff")
                        for nome in CABECALHOS_CORS:
                            self.assertIsNone(r.cabecalhos[nome], nome)

                    # The pre-flight is 204 whatever the origin; only an allowed one gets CORS.
                    r = a.requisitar("OPTIONS", "/assinar-hash", cabecalhos={
                        "Origin": origem, "Access-Control-Request-Method": "POST",
                        "Access-Control-Request-Headers": "content-type,x-pairing-token"},
                        tls=tls)
                    self.assertEqual(r.status, 204)
                    self.assertEqual(r.corpo, b"")
                    self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"],
                                     origem if permitida else None)
                    self.assertEqual(r.cabecalhos["Vary"], "Origin" if permitida else None)

        with self.subTest("repeated Origin: the first one counts"):
            local = f"https://localhost:{p}"
            r = a.requisitar("GET", "/status", cabecalhos=[("Origin", local),
                                                           ("Origin", "https://evil.example")])
            self.assertEqual(r.status, 200)
            self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"], local)
            r = a.requisitar("GET", "/status", cabecalhos=[("Origin", "https://evil.example"),
                                                           ("Origin", local)])
            self.assertEqual((r.status, r.corpo), (403, CORPO_403))

        with self.subTest("pre-flight without Origin, on any path"):
            for caminho in ("/assinar-hash", "/certificados", "/qualquer/coisa"):
                r = a.requisitar("OPTIONS", caminho)
                self.assertEqual((r.status, r.corpo), (204, b""))
                for nome in CABECALHOS_CORS:
                    self.assertIsNone(r.cabecalhos[nome], nome)

    def test_pareamento(self):
        a = self.agente
        origem = f"https://127.0.0.1:{a.porta}"
        rotas = [("GET", "/certificados", None),
                 ("POST", "/certificados/a1", b"{}"),
                 ("DELETE", "/certificados/a1/" + "ab" * 32, None),
                 ("POST", "/assinar-hash", b"{}")]
        tokens_errados = [
            ("absent", None),
            ("empty", ""),
            ("upper case", a.token.upper()),
            ("one byte changed", a.token[:-1] + ("0" if a.token[-1] != "0" else "1")),
            ("prefix", a.token[:-1]),
            ("longer", a.token + "0"),
        ]
        for metodo, caminho, corpo in rotas:
            for nome, token in tokens_errados:
                with self.subTest(rota=caminho, metodo=metodo, token=nome):
                    cab = {"Origin": origem}
                    if token is not None:
                        cab["X-Pairing-Token"] = token
                    r = a.requisitar(metodo, caminho, corpo, cab)
                    self.assertEqual(r.status, 401)
                    self.assertEqual(r.corpo, CORPO_401)
                    self.assertEqual(r.cabecalhos["Content-Type"], "text/plain; charset=utf-8")
                    self.assertEqual(r.cabecalhos["X-Content-Type-Options"], "nosniff")
                    # The web application must be able to read the refusal.
                    self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"], origem)

            with self.subTest(rota=caminho, metodo=metodo, caso="foreign origin, right token"):
                r = a.requisitar(metodo, caminho, corpo,
                                 a.com_token(Origin="https://evil.example"))
                self.assertEqual((r.status, r.corpo), (403, CORPO_403))
            with self.subTest(rota=caminho, metodo=metodo, caso="pre-flight without token"):
                r = a.requisitar("OPTIONS", caminho, cabecalhos={"Origin": origem})
                self.assertEqual(r.status, 204)
                self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"], origem)

        with self.subTest("right token, header name in any case"):
            for nome in ("X-Pairing-Token", "x-pairing-token"):
                r = a.requisitar("GET", "/certificados",
                                 cabecalhos={"Origin": origem, nome: a.token})
                self.assertEqual(r.status, 200)
                self.assertIsInstance(r.json()["certificados"], list)
                self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"], origem)
        with self.subTest("repeated token: the first one counts"):
            r = a.requisitar("GET", "/certificados", cabecalhos=[
                ("X-Pairing-Token", a.token), ("X-Pairing-Token", "errado")])
            self.assertEqual(r.status, 200)
            r = a.requisitar("GET", "/certificados", cabecalhos=[
                ("X-Pairing-Token", "errado"), ("X-Pairing-Token", a.token)])
            self.assertEqual((r.status, r.corpo), (401, CORPO_401))
        with self.subTest("right token on a handler route answers the handler"):
            r = a.requisitar("POST", "/assinar-hash", b"{}", a.com_token(Origin=origem))
            self.assertEqual((r.status, r.corpo), (400, erro_exato(ERRO_OBRIGATORIOS)))
            a.espera_aviso(ERRO_OBRIGATORIOS)
        with self.subTest("status needs no token"):
            r = a.requisitar("GET", "/status", cabecalhos={"Origin": origem})
            self.assertEqual(r.status, 200)

    def test_host(self):
        a = self.agente
        casos = [
            ("127.0.0.1", 200), ("127.0.0.1:{p}", 200), ("localhost:{p}", 200),
            ("LocalHost", 200), ("[::1]:{p}", 200), ("[::1]", 200),
            (DOMINIO, 200), (DOMINIO.upper() + ":{p}", 200),
            ("evil.example", 421), ("evil.example:{p}", 421), ("127.0.0.1.evil.example", 421),
            ("localhost.evil.example:{p}", 421), ("sub." + DOMINIO, 421),
            ("[::2]:{p}", 421),
        ]
        for modelo, status in casos:
            for tls in (True, False):
                host = modelo.format(p=a.porta if tls else a.porta_ui)
                with self.subTest(host=host, tls=tls):
                    r = a.requisitar("GET", "/status", cabecalhos={"Host": host}, tls=tls)
                    self.assertEqual(r.status, status)
                    if status == 200:
                        self.assertEqual(r.json()["status"], "ativo")
                    else:
                        self.assertNotIn(b"ativo", r.corpo)

    # -- request validation

    def test_validacao_da_assinatura(self):
        a = self.agente
        d32 = hashlib.sha256(b"documento").digest()
        d48 = hashlib.sha384(b"documento").digest()
        id_ = "f" * 64
        # 0xfb 0xff encode as "+/8": what a URL-safe encoder writes as "-_8".
        com_sinais = b64(b"\xfb\xff" * 16)
        self.assertIn("+/", com_sinais)
        casos = [
            # (name, body, status, exact message or None, message prefix)
            ("empty body", b"", 400, None, ERRO_CORPO),
            ("malformed", b'{"certificado_id":', 400, None, ERRO_CORPO),
            ("not JSON", b"certificado_id=x", 400, None, ERRO_CORPO),
            ("array", b"[]", 400, None, ERRO_CORPO),
            ("number member", corpo_json({"certificado_id": 7, "hash_base64": b64(d32)}),
             400, None, ERRO_CORPO),
            ("{}", b"{}", 400, ERRO_OBRIGATORIOS, None),
            ("null", b"null", 400, ERRO_OBRIGATORIOS, None),
            ("null with spaces", b"  null  ", 400, ERRO_OBRIGATORIOS, None),
            ("no digest", corpo_json({"certificado_id": id_}), 400, ERRO_OBRIGATORIOS, None),
            ("no id", corpo_json({"hash_base64": b64(d32)}), 400, ERRO_OBRIGATORIOS, None),
            ("empty id", corpo_json({"certificado_id": "", "hash_base64": b64(d32)}),
             400, ERRO_OBRIGATORIOS, None),
            ("no padding", corpo_json({"certificado_id": id_,
                                       "hash_base64": b64(d32).rstrip("=")}),
             400, None, ERRO_BASE64_HASH),
            ("URL-safe alphabet", corpo_json({"certificado_id": id_, "hash_base64":
                                              com_sinais.replace("+", "-").replace("/", "_")}),
             400, None, ERRO_BASE64_HASH),
            ("sha384 with 32 bytes",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32), "algoritmo": "sha384"}),
             400, "hash com tamanho incompatível com sha384: esperado 48 bytes, recebido 32",
             None),
            ("default with 48 bytes", corpo_json({"certificado_id": id_, "hash_base64": b64(d48)}),
             400, "hash com tamanho incompatível com : esperado 32 bytes, recebido 48", None),
            ("SHA512 with 32 bytes",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32), "algoritmo": "SHA512"}),
             400, "hash com tamanho incompatível com SHA512: esperado 64 bytes, recebido 32",
             None),
            ("mixed case name",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32), "algoritmo": "Sha256"}),
             400, "algoritmo de hash não suportado: Sha256", None),
            ("hyphenated name",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32), "algoritmo": "SHA-256"}),
             400, "algoritmo de hash não suportado: SHA-256", None),
            ("sha1",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32[:20]), "algoritmo": "sha1"}),
             400, "algoritmo de hash não suportado: sha1", None),
            ("unknown id", corpo_json({"certificado_id": id_, "hash_base64": b64(d32),
                                       "algoritmo": "sha256"}),
             422, ERRO_NAO_ENCONTRADO, None),
            # What reaches the signing step is decoded by the rules, not taken literally.
            ("key in another letter case",
             corpo_json({"CERTIFICADO_ID": id_, "Hash_Base64": b64(d32)}),
             422, ERRO_NAO_ENCONTRADO, None),
            ("line breaks inside the base64",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32)[:20] + "\r\n" +
                         b64(d32)[20:] + "\n"}),
             422, ERRO_NAO_ENCONTRADO, None),
            ("unknown member and text after the value",
             corpo_json({"certificado_id": id_, "hash_base64": b64(d32), "outro": [1, {}]})
             + b" {lixo", 422, ERRO_NAO_ENCONTRADO, None),
        ]
        for nome, corpo, status, exata, prefixo in casos:
            for tls in (True, False):
                with self.subTest(nome, tls=tls):
                    self.verificar_erro(a, a.assinar(corpo, tls=tls), status, exata, prefixo)
        with self.subTest("<, > and & are escaped in the answer, not in the log"):
            r = a.assinar({"certificado_id": id_, "hash_base64": b64(d32), "algoritmo": "<b>&"})
            self.assertEqual(r.status, 400)
            self.assertEqual(r.corpo, '{"erro":"algoritmo de hash não suportado: '
                             '\\u003cb\\u003e\\u0026"}\n'.encode())
            a.espera_aviso("algoritmo de hash não suportado: <b>&")

    def verificar_erro(self, a, r, status, exata, prefixo):
        """An error answer: its status, the JSON error body (the exact text, or a
        prefix followed by a reason) and the WARN line with the same text."""
        self.assertEqual(r.status, status, r)
        self.assertEqual(r.cabecalhos["Content-Type"], "application/json; charset=utf-8")
        if exata is not None:
            self.assertEqual(r.corpo, erro_exato(exata))
            a.espera_aviso(exata)
            return
        erro = r.json()["erro"]
        self.assertTrue(erro.startswith(prefixo), erro)
        self.assertGreater(len(erro), len(prefixo), "the reason is missing")
        self.assertEqual(list(r.json()), ["erro"])
        a.espera_aviso(erro)

    def test_validacao_do_a1(self):
        a = self.agente
        f = fixtures()
        pfx = b64(f["rsa"].pfx)
        a.proibidos += [SENHA_ERRADA, SENHA_PFX]
        casos = [
            ("empty body", b"", 400, None, ERRO_CORPO),
            ("malformed", b'{"senha": "x", ', 400, None, ERRO_CORPO),
            ("number password", corpo_json({"pfx_base64": pfx, "senha": 1234}),
             400, None, ERRO_CORPO),
            ("{}", b"{}", 400, ERRO_A1_OBRIGATORIOS, None),
            ("null", b"null", 400, ERRO_A1_OBRIGATORIOS, None),
            ("empty password", corpo_json({"pfx_base64": pfx, "senha": ""}),
             400, ERRO_A1_OBRIGATORIOS, None),
            ("no password", corpo_json({"pfx_base64": pfx}), 400, ERRO_A1_OBRIGATORIOS, None),
            ("no file", corpo_json({"senha": SENHA_PFX}), 400, ERRO_A1_OBRIGATORIOS, None),
            ("bad base64", corpo_json({"pfx_base64": "não é base64!", "senha": SENHA_PFX}),
             400, None, ERRO_BASE64_PFX),
            ("no padding", corpo_json({"pfx_base64": "YWI", "senha": "x"}),
             400, None, ERRO_BASE64_PFX),
            ("wrong password", corpo_json({"pfx_base64": pfx, "senha": SENHA_ERRADA}),
             422, ERRO_PFX + "pkcs12: decryption password incorrect", None),
            ("not a PFX", corpo_json({"pfx_base64": b64(b"\x30\x03\x02\x01\x03" * 20),
                                      "senha": SENHA_PFX}), 422, None, ERRO_PFX),
            ("a chain besides the holder's certificate",
             corpo_json({"pfx_base64": b64(f["cadeia"]), "senha": SENHA_PFX}),
             422, ERRO_PFX + "pkcs12: expected exactly two safe bags in the PFX PDU", None),
        ]
        for nome, corpo, status, exata, prefixo in casos:
            with self.subTest(nome):
                self.verificar_erro(a, a.carregar_a1(corpo), status, exata, prefixo)
        with self.subTest("nothing refused was loaded"):
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token())
            ids = [c["id"] for c in r.json()["certificados"]]
            self.assertNotIn(f["rsa"].id, ids)

    # -- limits

    def test_limite_do_corpo_da_assinatura(self):
        a = self.agente
        membros = {"certificado_id": "e" * 64, "hash_base64": b64(bytes(32))}
        for pedacos in (False, True):
            # The limit is on the decoded body, whatever the transfer coding.
            def assinar(corpo):
                if pedacos:
                    return a.assinar(em_pedacos(corpo), {"Transfer-Encoding": "chunked"})
                return a.assinar(corpo)
            with self.subTest("exactly 1 MiB is read", chunked=pedacos):
                r = assinar(corpo_com_tamanho(LIMITE_ASSINAR, membros))
                self.assertEqual((r.status, r.corpo), (422, erro_exato(ERRO_NAO_ENCONTRADO)))
                a.espera_aviso(ERRO_NAO_ENCONTRADO)
            with self.subTest("one byte more is refused", chunked=pedacos):
                r = assinar(corpo_com_tamanho(LIMITE_ASSINAR + 1, membros))
                self.assertEqual(r.status, 400)
                self.assertTrue(r.json()["erro"].startswith(ERRO_CORPO), r)
                a.espera_aviso(r.json()["erro"])
        with self.subTest("spaces inside the object count too"):
            base = corpo_json(membros)
            r = a.assinar(base[:-1] + b" " * (LIMITE_ASSINAR - len(base)) + b"}")
            self.assertEqual(r.status, 422, r)
            a.espera_aviso(ERRO_NAO_ENCONTRADO)
            r = a.assinar(base[:-1] + b" " * (LIMITE_ASSINAR + 1 - len(base)) + b"}")
            self.assertEqual(r.status, 400, r)
            self.assertTrue(r.json()["erro"].startswith(ERRO_CORPO), r)
            a.espera_aviso(r.json()["erro"])

    def test_limite_do_corpo_do_a1(self):
        a = self.agente
        prefixo, sufixo = b'{"senha":"x","pfx_base64":"', b'"}'
        with self.subTest("exactly 12 MiB is read"):
            n = LIMITE_A1 - len(prefixo) - len(sufixo)
            # Valid base64 of bytes that are no PFX, padded with spaces inside the object.
            corpo = prefixo + b"MDAw" * (n // 4) + b'"' + b" " * (n % 4) + b"}"
            self.assertEqual(len(corpo), LIMITE_A1)
            r = a.carregar_a1(corpo)
            self.assertEqual(r.status, 422, r)
            # Read whole, then refused by the store before any decoding.
            self.assertTrue(r.json()["erro"].startswith(ERRO_PFX_GRANDE), r)
            a.espera_aviso(r.json()["erro"])
        with self.subTest("just over 12 MiB is refused"):
            corpo = prefixo + b"A" * (LIMITE_A1 + 1 - len(prefixo) - len(sufixo)) + sufixo
            self.assertEqual(len(corpo), LIMITE_A1 + 1)
            r = a.carregar_a1(corpo)
            self.assertEqual(r.status, 400, r)
            self.assertTrue(r.json()["erro"].startswith(ERRO_CORPO), r)
            a.espera_aviso(r.json()["erro"])

    def test_bloco_de_cabecalhos(self):
        a = self.agente
        for tls in (True, False):
            porta = a.porta if tls else a.porta_ui
            for tamanho, esperado in ((60 * 1024, b"HTTP/1.1 200 "), (70 * 1024, b"HTTP/1.1 431 ")):
                with self.subTest(tamanho=tamanho, tls=tls):
                    with conectar(porta, tls) as s:
                        s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close"
                                  b"\r\nX-Grande: " + b"a" * tamanho + b"\r\n\r\n")
                        resposta = receber_ate_fechar(s)
                    self.assertTrue(resposta.startswith(esperado), resposta[:200])
                    if esperado.startswith(b"HTTP/1.1 200"):
                        a.contar("GET", "/status")

    def test_cabecalhos_incompletos_sao_fechados(self):
        a = self.agente
        resultados = {}

        def incompleto(tls):
            inicio = time.monotonic()
            with conectar(a.porta if tls else a.porta_ui, tls) as s:
                s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                try:
                    recebido = receber_ate_fechar(s, guarda=8.0)
                except TimeoutError:
                    return
            resultados[tls] = (recebido, time.monotonic() - inicio)

        # Both ports at once: the wait is the server's header timeout.
        tarefas = [threading.Thread(target=incompleto, args=(tls,)) for tls in (True, False)]
        for t in tarefas:
            t.start()
        for t in tarefas:
            t.join()
        for tls in (True, False):
            with self.subTest(tls=tls):
                self.assertIn(tls, resultados, "the connection was not closed within 8 s")
                recebido, duracao = resultados[tls]
                self.assertFalse(recebido.startswith(b"HTTP/1.1 200"), recebido)
                # Closed by the header timeout, not at once.
                self.assertGreaterEqual(duracao, 4.0)

    # -- transport

    def test_versoes_de_tls(self):
        a = self.agente
        for versao in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(versao=versao.name):
                with contexto_tls(versao).wrap_socket(
                        socket.create_connection(("127.0.0.1", a.porta), timeout=GUARDA)) as s:
                    self.assertEqual(s.version(), {"TLSv1_2": "TLSv1.2",
                                                   "TLSv1_3": "TLSv1.3"}[versao.name])
                r = a.requisitar("GET", "/status", contexto=contexto_tls(versao))
                self.assertEqual(r.status, 200)
        with self.subTest(versao="TLSv1_1"):
            cliente = contexto_tls(ssl.TLSVersion.TLSv1_1, nivel_baixo=True)
            if not self._cliente_fala_tls11(cliente):
                self.skipTest("this client cannot negotiate TLS 1.1 even with a willing server")
            with socket.create_connection(("127.0.0.1", a.porta), timeout=GUARDA) as bruto:
                with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                    cliente.wrap_socket(bruto).close()

    @staticmethod
    def _cliente_fala_tls11(cliente):
        """Whether `cliente` completes a TLS 1.1 handshake with a local server that allows it:
        without this, a refusal by the agent would prove nothing."""
        f = fixtures()
        servidor = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        servidor.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            servidor.minimum_version = servidor.maximum_version = ssl.TLSVersion.TLSv1_1
        servidor.load_cert_chain(f["rsa"].cert_pem, f["rsa"].chave_pem)
        with socket.socket() as escuta:
            escuta.bind(("127.0.0.1", 0))
            escuta.listen(1)
            escuta.settimeout(GUARDA)

            def aceitar():
                try:
                    conexao, _ = escuta.accept()
                    with servidor.wrap_socket(conexao, server_side=True):
                        pass
                except (OSError, ssl.SSLError):
                    pass

            t = threading.Thread(target=aceitar)
            t.start()
            try:
                with socket.create_connection(escuta.getsockname(), timeout=GUARDA) as bruto:
                    with cliente.wrap_socket(bruto) as s:
                        return s.version() == "TLSv1.1"
            except (OSError, ssl.SSLError):
                return False
            finally:
                t.join()

    def test_protocolo_trocado_nao_derruba_o_agente(self):
        a = self.agente
        # Each is answered with a 400 or just closed, never served.
        recusa = rb"(HTTP/1\.[01] 400 [^\r\n]*\r\n(.|\n)*)?"
        with self.subTest("plain HTTP to the TLS port"):
            with socket.create_connection(("127.0.0.1", a.porta), timeout=GUARDA) as s:
                s.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertRegex(receber_ate_fechar(s), b"^" + recusa + b"$")
        with self.subTest("TLS hello to the plain port"):
            with socket.create_connection(("127.0.0.1", a.porta_ui), timeout=GUARDA) as bruto:
                with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                    CLIENTE_TLS.wrap_socket(bruto).close()
        with self.subTest("garbage to both ports"):
            for porta in (a.porta, a.porta_ui):
                with socket.create_connection(("127.0.0.1", porta), timeout=GUARDA) as s:
                    s.sendall(b"\x00\xff" * 512 + b"\r\n\r\n")
                    self.assertRegex(receber_ate_fechar(s), b"^" + recusa + b"$")
        for tls in (True, False):
            with self.subTest("still serving", tls=tls):
                self.assertEqual(a.requisitar("GET", "/status", tls=tls).status, 200)

    # -- signing end to end

    def test_assinatura_com_a1(self):
        a = self.agente
        f = fixtures()
        a.proibidos.append(SENHA_PFX)
        mensagem = b"contrato de prestacao de servicos"
        digests = {
            "sha256": hashlib.sha256(mensagem).digest(),
            "sha384": hashlib.sha384(mensagem).digest(),
            "sha512": hashlib.sha512(mensagem).digest(),
        }
        # (key, algorithm as sent, hash used to check)
        casos = [
            ("rsa", "", "sha256"), ("rsa", "sha256", "sha256"), ("rsa", "SHA384", "sha384"),
            ("rsa", "sha512", "sha512"),
            ("ec", "SHA256", "sha256"), ("ec", "sha384", "sha384"), ("ec", "SHA512", "sha512"),
            ("ed25519", "sha512", "sha512"), ("ed25519", "SHA512", "sha512"),
        ]
        infos = {}
        for nome in ("rsa", "ec", "ed25519"):
            chave = f[nome]
            with self.subTest("load", chave=nome):
                r = a.carregar_a1({"pfx_base64": b64(chave.pfx), "senha": SENHA_PFX})
                self.assertEqual(r.status, 200, r)
                info = r.json()
                documento = chave.cn.rsplit(":", 1)[1]
                self.assertEqual(info, {
                    "id": chave.id, "tipo": "A1", "titular": chave.cn, "documento": documento,
                    "emissor": chave.cn, "validade": chave.validade, "valido": True,
                    "certificado_der": b64(chave.der)})
                self.assertEqual(list(info), ["id", "tipo", "titular", "documento", "emissor",
                                              "validade", "valido", "certificado_der"])
                infos[nome] = info
                a.espera_linha(
                    r"certificado A1 carregado em memória: titular=" +
                    re.escape(json.dumps(chave.cn, ensure_ascii=False)) + " id=" + chave.id[:12] +
                    r" expira_em=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",
                    vezes=2 if nome == "rsa" else 1)

        with self.subTest("loading the same file again keeps one session"):
            r = a.carregar_a1({"pfx_base64": b64(f["rsa"].pfx), "senha": SENHA_PFX})
            self.assertEqual((r.status, r.json()), (200, infos["rsa"]))

        with self.subTest("listed"):
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token())
            self.assertEqual(r.status, 200)
            lista = r.json()["certificados"]
            for nome, info in infos.items():
                self.assertEqual([c for c in lista if c["id"] == info["id"]], [info], nome)

        with self.subTest("the Ed25519ph verifier accepts RFC 8032's test vector"):
            self.assertTrue(ed25519_verifica(RFC8032_PH_PUBLICA, hashlib.sha512(b"abc").digest(),
                                             RFC8032_PH_ASSINATURA, prehash=True))

        assinados = collections.Counter()
        feitas = {}  # (key, algorithm) → (request, answer body)
        for nome, algoritmo, hash_nome in casos:
            with self.subTest("sign", chave=nome, algoritmo=algoritmo):
                chave, digest = f[nome], digests[hash_nome]
                pedido = {"certificado_id": chave.id, "hash_base64": b64(digest),
                          "algoritmo": algoritmo}
                r1, r2 = a.assinar(pedido), a.assinar(pedido, tls=False)
                self.assertEqual(r1.status, 200, r1)
                self.assertEqual(list(r1.json()), ["assinatura_base64"])
                assinatura = base64.b64decode(r1.json()["assinatura_base64"], validate=True)
                assinados[(chave.id[:12], algoritmo)] += 2
                # PKCS #1 v1.5, RFC 6979 and Ed25519 are all deterministic.
                self.assertEqual(r2.corpo, r1.corpo)
                feitas[(nome, algoritmo)] = (pedido, r1.corpo)
                if nome == "ed25519":
                    self.assertEqual(len(assinatura), 64)
                    publica = chave.publica_crua()
                    self.assertTrue(ed25519_verifica(publica, digest, assinatura, prehash=True))
                    self.assertFalse(ed25519_verifica(publica, digest, assinatura, prehash=False),
                                     "pure Ed25519 over the digest instead of Ed25519ph")
                    continue
                if nome == "rsa":
                    self.assertEqual(len(assinatura), 256)
                self.assertTrue(chave.verifica(digest, assinatura, hash_nome))
                alterada = bytearray(assinatura)
                alterada[len(alterada) // 2] ^= 1
                self.assertFalse(chave.verifica(digest, bytes(alterada), hash_nome))
                if nome == "rsa":
                    outro = "sha512" if hash_nome != "sha512" else "sha384"
                    self.assertFalse(chave.verifica(digests[outro][:len(digest)], assinatura,
                                                    hash_nome))

        with self.subTest("concurrent signing on both ports gives the same signatures"):
            diferentes = []

            def rajada(tls):
                try:
                    for chave_caso, (pedido, corpo) in feitas.items():
                        r = a.assinar(pedido, tls=tls)
                        if r.corpo != corpo:
                            diferentes.append((chave_caso, tls, r))
                except Exception as e:  # reported below, with the test's name
                    diferentes.append(("exception", tls, e))

            tarefas = [threading.Thread(target=rajada, args=(i % 2 == 0,)) for i in range(6)]
            for t in tarefas:
                t.start()
            for t in tarefas:
                t.join()
            for nome, algoritmo in feitas:
                assinados[(f[nome].id[:12], algoritmo)] += len(tarefas)
            self.assertEqual(diferentes, [])

        with self.subTest("Ed25519 signs only with SHA-512"):
            r = a.assinar({"certificado_id": f["ed25519"].id,
                           "hash_base64": b64(digests["sha256"]), "algoritmo": "sha256"})
            self.assertEqual(r.status, 422, r)
            self.assertTrue(r.json()["erro"].startswith(
                "falha ao assinar: operação de assinatura recusada pelo token/certificado: "), r)
            a.espera_aviso(r.json()["erro"])

        for (prefixo, algoritmo), vezes in assinados.items():
            a.espera_linha(re.escape(f"hash assinado com sucesso: certificado={prefixo} "
                                     f"algoritmo={algoritmo}"), vezes)

        for nome in ("rsa", "ec", "ed25519"):
            id_ = f[nome].id
            with self.subTest("unload", chave=nome):
                caminho = "/certificados/a1/" + id_
                # The segment is decoded before it names the session.
                escapado = "/certificados/a1/%{:02X}{}".format(ord(id_[0]), id_[1:])
                r = a.requisitar("DELETE", escapado, cabecalhos=a.com_token(),
                                 caminho_log=caminho)
                self.assertEqual((r.status, r.corpo), (200, b'{"removido":true}\n'))
                r = a.requisitar("DELETE", caminho, cabecalhos=a.com_token())
                self.assertEqual((r.status, r.corpo), (404, b'{"removido":false}\n'))
                r = a.assinar({"certificado_id": id_, "hash_base64": b64(digests["sha512"]),
                               "algoritmo": "sha512"})
                self.assertEqual((r.status, r.corpo), (422, erro_exato(ERRO_NAO_ENCONTRADO)))
                a.espera_aviso(ERRO_NAO_ENCONTRADO)
        with self.subTest("unloaded sessions are no longer listed"):
            r = a.requisitar("GET", "/certificados", cabecalhos=a.com_token())
            ids = {c["id"] for c in r.json()["certificados"]}
            self.assertFalse(ids & {f[n].id for n in ("rsa", "ec", "ed25519")})


class ConfiguracaoTest(ComAgente):
    """The configuration interface's routes: no CORS or pairing guard, on both ports."""

    configuracao = {"origens_permitidas": [ORIGEM_CONFIGURADA]}

    def entrada(self):
        return os.path.join(self.agente.pasta_raiz.name, "xdg", "autostart",
                            "OrvalisAssinador.desktop")

    def config_salva(self):
        with open(os.path.join(self.agente.dados, "config.json"), encoding="utf-8") as f:
            return f.read()

    def autostart(self, corpo, cabecalhos=None, tls=False):
        cab = {"Content-Type": "application/json", **(cabecalhos or {})}
        return self.agente.requisitar("POST", "/config/autostart", corpo, cab, tls=tls)

    def sem_cors(self, r):
        for nome in CABECALHOS_CORS:
            self.assertIsNone(r.cabecalhos[nome], nome)

    def test_pagina_nas_duas_portas(self):
        a = self.agente
        with open(PAGINA, "rb") as f:
            pagina = f.read()
        for tls in (True, False):
            with self.subTest(tls=tls):
                r = a.requisitar("GET", "/", tls=tls)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.cabecalhos["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(r.corpo, pagina)
                for nome in ("Cache-Control", "Expires", "ETag", "Last-Modified", "Pragma"):
                    self.assertIsNone(r.cabecalhos[nome], nome)
                self.sem_cors(r)
                r = a.requisitar("GET", "/", cabecalhos={"Origin": "https://evil.example"},
                                 tls=tls)
                self.assertEqual((r.status, r.corpo), (200, pagina))
                r = a.requisitar("HEAD", "/", tls=tls)
                self.assertEqual((r.status, r.corpo), (200, b""))
                self.assertEqual(r.cabecalhos["Content-Length"], str(len(pagina)))
        # "/" is the root alone.
        casos = [("GET", "/index.html", "OPTIONS"), ("GET", "/config", "OPTIONS"),
                 ("GET", "/config/", "OPTIONS"), ("POST", "/", "GET, HEAD, OPTIONS"),
                 ("POST", "/config/dados", "GET, HEAD, OPTIONS"),
                 ("GET", "/config/autostart", "OPTIONS, POST")]
        for metodo, caminho, permitidos in casos:
            for tls in (True, False):
                with self.subTest(metodo=metodo, caminho=caminho, tls=tls):
                    r = a.requisitar(metodo, caminho, b"" if metodo == "POST" else None, tls=tls)
                    self.assertEqual((r.status, r.corpo), (405, b"Method Not Allowed\n"))
                    self.assertEqual(r.cabecalhos["Allow"], permitidos)

    def test_pagina_recusa_moldura_e_dados_sem_cache(self):
        """The page refuses every frame and allows only its own inline blocks, hashed here from
        the source; the data, which carry the pairing token, are never cached."""
        with open(PAGINA, "rb") as f:
            pagina = f.read()

        def hashes(tag):
            blocos = re.findall(b"<%s>(.*?)</%s>" % (tag, tag), pagina, re.S)
            self.assertTrue(blocos, tag)
            return " ".join("'sha256-%s'" % base64.b64encode(hashlib.sha256(b).digest()).decode()
                            for b in blocos)

        esperados = {
            "Content-Security-Policy":
                f"default-src 'none'; script-src {hashes(b'script')}; "
                f"style-src {hashes(b'style')}; img-src data:; connect-src 'self'; "
                "form-action 'none'; base-uri 'none'; frame-ancestors 'none'",
            "X-Frame-Options": "DENY",
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",
        }
        for tls in (True, False):
            for metodo in ("GET", "HEAD"):
                with self.subTest(tls=tls, metodo=metodo):
                    r = self.agente.requisitar(metodo, "/", tls=tls)
                    self.assertEqual(r.status, 200)
                    self.assertEqual({n: r.cabecalhos.get_all(n) for n in esperados},
                                     {n: [v] for n, v in esperados.items()})
            with self.subTest(tls=tls, caminho="/config/dados"):
                r = self.agente.requisitar("GET", "/config/dados", tls=tls)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.cabecalhos.get_all("Cache-Control"), ["no-store"])

    def test_dados_a_qualquer_chamador(self):
        a = self.agente
        origens = [None, f"http://127.0.0.1:{a.porta_ui}", f"https://localhost:{a.porta}",
                   ORIGEM_CONFIGURADA, "https://evil.example", "null"]
        for tls in (True, False):
            for origem in origens:
                with self.subTest(tls=tls, origem=origem):
                    r = a.requisitar("GET", "/config/dados",
                                     cabecalhos={"Origin": origem} if origem else None, tls=tls)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.cabecalhos["Content-Type"],
                                     "application/json; charset=utf-8")
                    self.sem_cors(r)
                    salvo = json.loads(self.config_salva())
                    self.assertEqual(list(r.json()), MEMBROS_DADOS)
                    self.assertEqual(r.json(), {
                        "exigir_pareamento": True,
                        "iniciar_com_windows": salvo["iniciar_com_windows"],
                        "origens_permitidas": [ORIGEM_CONFIGURADA],
                        "porta": str(a.porta),
                        "token_pareamento": TOKEN,
                        "versao": "1.0.0"})

    def test_dados_com_lista_vazia_ou_sem_lista(self):
        for origens, texto in (([], b'"origens_permitidas":[]'),
                               (None, b'"origens_permitidas":null')):
            with self.subTest(origens=origens):
                outro = agente.Agente(origens_permitidas=origens, exigir_pareamento=False,
                               iniciar_com_windows=True)
                try:
                    r = outro.requisitar("GET", "/config/dados", tls=False)
                    self.assertEqual(r.status, 200)
                    self.assertIn(texto, r.corpo)
                    self.assertEqual(r.json()["origens_permitidas"], origens)
                    self.assertIs(r.json()["exigir_pareamento"], False)
                    self.assertIs(r.json()["iniciar_com_windows"], True)
                finally:
                    outro.encerrar()

    def test_autostart(self):
        a = self.agente
        entrada = self.entrada()
        pasta = os.path.dirname(entrada)
        os.makedirs(pasta, exist_ok=True)
        exe = os.path.realpath(agente.EXECUTAVEL)

        with self.subTest("{} removes the entry"):
            with open(entrada, "w", encoding="utf-8") as f:
                f.write("[Desktop Entry]\nExec=/outro/programa\n")
            r = self.autostart(b"{}")
            self.assertEqual((r.status, r.corpo), (200, b'{"iniciar_com_windows":false}\n'))
            self.assertEqual(r.cabecalhos["Content-Type"], "application/json; charset=utf-8")
            self.assertFalse(os.path.exists(entrada))
            self.assertIn('"iniciar_com_windows": false,', self.config_salva())

        for tls in (True, False):
            with self.subTest("true writes the entry and the setting", tls=tls):
                r = self.autostart(b'{"habilitar": true}', tls=tls)
                self.assertEqual((r.status, r.corpo), (200, b'{"iniciar_com_windows":true}\n'))
                with open(entrada, encoding="utf-8") as f:
                    texto = f.read()
                self.assertTrue(texto.startswith("[Desktop Entry]\n"), texto)
                self.assertIn("\nType=Application\n", texto)
                self.assertIn("\nName=Assinador Orvalis\n", texto)
                if re.fullmatch(r"[\w/.+-]+", exe):  # no character that Exec escapes
                    self.assertIn(f'\nExec="{exe}"\n', texto)
                self.assertEqual(os.listdir(pasta), ["OrvalisAssinador.desktop"])
                self.assertIn('"iniciar_com_windows": true,', self.config_salva())
                r = a.requisitar("GET", "/config/dados", tls=tls)
                self.assertIs(r.json()["iniciar_com_windows"], True)

        with self.subTest("bodies that do not decode change nothing"):
            antes = self.config_salva()
            for corpo in (b'{"habilitar": "sim"}', b'{"habilitar": 1}', b"", b"[]",
                          b'{"habilitar": tr'):
                r = self.autostart(corpo)
                self.assertEqual(r.status, 400, r)
                self.assertTrue(r.json()["erro"].startswith(ERRO_CORPO), r)
                a.espera_aviso(r.json()["erro"])
            self.assertTrue(os.path.exists(entrada))
            self.assertEqual(self.config_salva(), antes)

        with self.subTest("only the loopback and configured origins may switch it"):
            for origem in ("https://evil.example", "null", f"http://127.0.0.1:{a.porta}"):
                r = self.autostart(b"{}", {"Origin": origem})
                self.assertEqual((r.status, r.corpo), (403, CORPO_403))
                self.sem_cors(r)
            self.assertTrue(os.path.exists(entrada))
            for origem in (f"http://127.0.0.1:{a.porta_ui}", ORIGEM_CONFIGURADA):
                r = self.autostart(b'{"habilitar": true}', {"Origin": origem})
                self.assertEqual(r.status, 200, r)
                self.sem_cors(r)

        with self.subTest("the body is read up to 4 KiB"):
            r = self.autostart(corpo_com_tamanho(LIMITE_CONFIG, {"habilitar": False}))
            self.assertEqual((r.status, r.corpo), (200, b'{"iniciar_com_windows":false}\n'))
            r = self.autostart(corpo_com_tamanho(LIMITE_CONFIG + 1, {"habilitar": True}))
            self.assertEqual(r.status, 400, r)
            self.assertEqual(r.json()["erro"],
                             ERRO_CORPO + "http: request body too large")
            a.espera_aviso(r.json()["erro"])
            self.assertFalse(os.path.exists(entrada))

        with self.subTest("a registration that fails changes nothing else"):
            antes = self.config_salva()
            os.rmdir(pasta)
            with open(pasta, "w") as f:
                f.write("not a folder")
            try:
                casos = [
                    (b'{"habilitar": true}', "abrir chave de inicialização automática: mkdir "
                     f"{pasta}: not a directory"),
                    (b"{}", "remover entrada de inicialização automática: unlink "
                     f"{entrada}: not a directory"),
                ]
                for corpo, causa in casos:
                    r = self.autostart(corpo)
                    self.assertEqual((r.status, r.corpo), (500, erro_exato(ERRO_AUTOSTART + causa)))
                    a.espera_aviso(ERRO_AUTOSTART + causa)
                    self.assertEqual(self.config_salva(), antes)
            finally:
                os.remove(pasta)


class SemPareamentoTest(ComAgente):
    configuracao = {"exigir_pareamento": False}

    def test_token_ignorado(self):
        a = self.agente
        origem = f"http://localhost:{a.porta_ui}"
        r = a.requisitar("GET", "/status")
        self.assertEqual(r.corpo,
                         b'{"exigir_pareamento":false,"status":"ativo","versao":"1.0.0"}\n')
        for nome, token in (("absent", None), ("wrong", "x" * 48), ("upper case", TOKEN.upper())):
            with self.subTest(token=nome):
                cab = {"Origin": origem}
                if token is not None:
                    cab["X-Pairing-Token"] = token
                r = a.requisitar("GET", "/certificados", cabecalhos=cab, tls=False)
                # Nothing loaded and no token: an empty array, not null.
                self.assertEqual((r.status, r.corpo), (200, b'{"certificados":[]}\n'))
                self.assertEqual(r.cabecalhos["Access-Control-Allow-Origin"], origem)
                r = a.requisitar("POST", "/assinar-hash", b"{}", cab)
                self.assertEqual((r.status, r.corpo), (400, erro_exato(ERRO_OBRIGATORIOS)))
                a.espera_aviso(ERRO_OBRIGATORIOS)
                r = a.requisitar("DELETE", "/certificados/a1/nada", cabecalhos=cab)
                self.assertEqual((r.status, r.corpo), (404, b'{"removido":false}\n'))
        with self.subTest("origins are still enforced"):
            r = a.requisitar("GET", "/certificados", cabecalhos={"Origin": "https://evil.example"})
            self.assertEqual((r.status, r.corpo), (403, CORPO_403))


class EncerramentoTest(unittest.TestCase):
    def test_parar_com_requisicoes_a_meio(self):
        a = agente.Agente()
        try:
            # One request on each port stops halfway through its body. "100 Continue" says
            # the server has read the headers and is waiting for the body.
            conexoes = []
            primeira = time.monotonic()
            for tls in (True, False):
                s = conectar(a.porta if tls else a.porta_ui, tls)
                conexoes.append(s)
                s.sendall(b"POST /assinar-hash HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 100\r\n"
                          b"Expect: 100-continue\r\nX-Pairing-Token: " + TOKEN.encode() +
                          b"\r\n\r\n")
                self.assertTrue(receber_cabecalho(s).startswith(b"HTTP/1.1 100 "))
                s.sendall(b'{"certificado_id": "' + b"a" * 30)
            self.assertEqual(a.requisitar("GET", "/status").status, 200)

            inicio = time.monotonic()
            # Each half request's own 10 s deadline must outlast the stop's 5 s one, or it
            # ends first and nothing is left for the stop to cut: on a host so loaded that
            # these few steps took longer (Wine looks each connection's owner up slowly),
            # what this test checks cannot be seen.
            if inicio - primeira > 4.0:
                a.sinalizar()
                a.esperar(guarda=15.0)
                self.skipTest(f"the half requests took {inicio - primeira:.1f} s to set up")
            a.sinalizar()
            codigo = a.esperar(guarda=8.0)  # one 5 s deadline shared by both listeners
            self.assertEqual(codigo, 0, a.erro_padrao())
            self.assertGreaterEqual(time.monotonic() - inicio, 4.0, "the deadline was not waited")
            # The same for a stop taken up late: past 10 s from the first half request, its own
            # deadline may have closed it before the stop's did.
            decorrido = time.monotonic() - primeira
            cortada = any(n == "WARN" and m.startswith("erro ao encerrar servidor local: ")
                          for n, m in a.ler_log())
            if decorrido > 9.5 and not cortada:
                self.skipTest(f"the stop ended {decorrido:.1f} s after the first half request")
            for s in conexoes:
                with self.subTest("closed without an answer"):
                    self.assertEqual(receber_ate_fechar(s, guarda=2.0), b"")
                s.close()

            # The half requests never reached the handlers: no request-log line for them.
            a.espera_aviso("erro ao encerrar servidor local: ", prefixo=True)
            a.espera_aviso("erro ao encerrar interface local de configurações: ", prefixo=True)
            linhas = a.ler_log()
            a.conferir_log(linhas)  # also: "agente encerrado" comes last
            avisos = [m for n, m in linhas if n == "WARN"]
            self.assertTrue(avisos[0].startswith("erro ao encerrar servidor local: "), avisos)
        finally:
            a.liberar()


class TerminalTest(unittest.TestCase):
    """Started from a terminal, the agent says there, once, where it serves; the log is as
    without one."""

    def esperado(self, a, api, pagina):
        return (f"Assinador Orvalis 1.0.0 em execução (encerre com Ctrl+C)\n"
                f"  API de assinatura:        {api}\n"
                f"  página de configurações:  {pagina}\n"
                f"  log:                      {a.log}\n")

    def test_diz_onde_serve(self):
        a = AgenteNoTerminal()
        try:
            a.ler_terminal(ate=a.log.encode())
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            a.conferir_log(a.parar())
            # Nothing more by the end: one announcement, no log line echoed.
            dito = a.ler_terminal()
            self.assertEqual(dito, self.esperado(a, f"https://127.0.0.1:{a.porta}",
                                                 f"http://127.0.0.1:{a.porta_ui}/"))
        finally:
            a.liberar()

    def test_porta_ocupada(self):
        a = AgenteNoTerminal(ocupar_porta_ui=True)
        try:
            a.ler_terminal(ate=a.log.encode())
            linhas = a.parar()
            erros = [m for n, m in linhas if n == "ERROR"]
            prefixo = "interface local de configurações encerrou com erro: "
            self.assertEqual(len(erros), 1, linhas)
            self.assertTrue(erros[0].startswith(prefixo), erros)
            self.assertEqual(a.ler_terminal(), self.esperado(
                a, f"https://127.0.0.1:{a.porta}", "não iniciou — " + erros[0][len(prefixo):]))
        finally:
            a.liberar()

    def test_sem_terminal_nada_e_dito(self):
        a = agente.Agente()
        try:
            self.assertEqual(a.requisitar("GET", "/status").status, 200)
            a.conferir_log(a.parar())
            self.assertEqual(a.erro_padrao(), "")
        finally:
            a.liberar()


class ProcessoTest(unittest.TestCase):
    def test_nome_do_processo_depois_da_nova_partida(self):
        """The agent starts itself again so that GLib takes its blocks from malloc; the process
        keeps its executable's name (ps, top and pkill read it) and its command line."""
        a = agente.Agente()
        try:
            pid = a.processo.pid
            with open(f"/proc/{pid}/environ", "rb") as f:
                self.assertIn(b"G_SLICE=always-malloc", f.read().split(b"\0"))
            with open(f"/proc/{pid}/comm") as f:
                self.assertEqual(f.read().strip(), os.path.basename(agente.EXECUTAVEL)[:15])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[0], agente.EXECUTAVEL.encode())
            a.conferir_log(a.parar())
        finally:
            a.liberar()


class InstanciaUnicaTest(unittest.TestCase):
    MENSAGEM = ("Assinador Orvalis: O Assinador Orvalis já está em execução — veja o ícone na "
                "bandeja do sistema (perto do relógio).\n")

    def test_segunda_partida_na_mesma_sessao(self):
        a = agente.Agente()
        try:
            a.espera_linha(r"agente em execução sem ícone na bandeja do sistema \(.*\); "
                           r"encerre-o com SIGTERM")
            # A second copy of the executable in the same session, with a leftover of an
            # update beside it and its own data folder: it must touch none of it.
            raiz = a.pasta_raiz.name
            copia, intocados = segunda_copia(self, a, agente.EXECUTAVEL, "orvalis-assinador")
            ambiente = {k: v for k, v in os.environ.items()
                        if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
            ambiente.update(AppData=raiz, HOME=raiz, XDG_CONFIG_HOME=os.path.join(raiz, "xdg"),
                            XDG_RUNTIME_DIR=a.sessao)
            r = subprocess.run([copia], env=ambiente, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=GUARDA)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr.decode(), self.MENSAGEM)
            intocados()
            self.assertTrue(os.path.exists(copia + ".old"))
            self.assertEqual(a.requisitar("GET", "/status").status, 200)

            with self.subTest("another session runs its own"):
                outra = tempfile.mkdtemp(prefix="orvalis-sessao-")
                try:
                    b = agente.Agente(ambiente_extra={"XDG_RUNTIME_DIR": outra})
                    b.encerrar()
                finally:
                    shutil.rmtree(outra, ignore_errors=True)
            a.encerrar()
        finally:
            a.liberar()

    def test_sucessor_espera_o_predecessor(self):
        """A process started by the self-update waits for the one that started it, instead of
        taking it for another instance."""
        a = agente.Agente()
        try:
            ambiente = {k: v for k, v in os.environ.items()
                        if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
            raiz = a.pasta_raiz.name
            ambiente.update(AppData=raiz, HOME=raiz, XDG_CONFIG_HOME=os.path.join(raiz, "xdg"),
                            XDG_RUNTIME_DIR=a.sessao, ORVALIS_SUCESSOR_DE=str(a.processo.pid))
            saida = open(os.path.join(raiz, "sucessor.txt"), "w+b")
            sucessor = subprocess.Popen([agente.EXECUTAVEL], env=ambiente, stdin=subprocess.DEVNULL,
                                        stdout=saida, stderr=saida)
            try:
                time.sleep(1.0)
                self.assertIsNone(sucessor.poll(), "the successor did not wait")
                a.sinalizar()
                self.assertEqual(a.esperar(), 0)
                # The successor takes over the same ports.
                limite = time.monotonic() + GUARDA
                while True:
                    try:
                        socket.create_connection(("127.0.0.1", a.porta), timeout=1).close()
                        break
                    except OSError:
                        self.assertIsNone(sucessor.poll(), "the successor ended")
                        self.assertLess(time.monotonic(), limite, "the successor never served")
                        time.sleep(0.05)
                self.assertEqual(a.requisitar("GET", "/status").status, 200)
                sucessor.send_signal(signal.SIGTERM)
                self.assertEqual(sucessor.wait(timeout=GUARDA), 0)
                linhas = a.ler_log()
                self.assertEqual(sum(1 for n, m in linhas if m.startswith("agente iniciando")), 2)
                self.assertEqual(linhas[-1], ("INFO", "agente encerrado"))
            finally:
                if sucessor.poll() is None:
                    sucessor.kill()
                    sucessor.wait()
                saida.close()
        finally:
            a.liberar()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    agente.EXECUTAVEL = os.path.abspath(sys.argv.pop(1))
    agente.fixtures()
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(agente.FIXTURES["pasta"], ignore_errors=True)


if __name__ == "__main__":
    main()
