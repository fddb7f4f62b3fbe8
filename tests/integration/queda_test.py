#!/usr/bin/env python3
"""Black-box tests of the agent killed with SIGKILL at random points and started again: during
its first start (while it writes config.json and makes its TLS pair) and while settings saves
are under way (POST /config/autostart in a loop). After every kill the files must be either the
old or the new complete ones, and the next start must neither complain nor lose the settings.
The agent harness is tests/comum/agente.py.

The delays come from a fixed seed, printed; ORVALIS_QUEDA_SEMENTE=<n> replays another one.

Usage (from the source folder; CTest sets PYTHONPATH itself):
  PYTHONPATH=tests python3 tests/integration/queda_test.py <path to orvalis-assinador> \\
      [unittest options]
"""

import collections
import http.client
import json
import os
import random
import socket
import ssl
import sys
import threading
import time
import unittest

from comum import agente as s

SEMENTE = int(os.environ.get("ORVALIS_QUEDA_SEMENTE", "20261215"))
RODADAS_PARTIDA = 21
RODADAS_SALVAMENTO = 21
PASSO = 0.002  # delays are whole multiples of this, in seconds

# What any start-up message box (config, logs folder, log) says first; without a display the
# box is a line on standard error.
CAIXA_DE_PARTIDA = "Não foi possível "
CHAVES = ["porta", "porta_ui", "dominio_agente", "origens_permitidas", "iniciar_com_windows",
          "exigir_pareamento", "token_pareamento", "nivel_log", "cert_tls_personalizado",
          "key_tls_personalizado"]


def ler(caminho):
    try:
        with open(caminho, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def par_completo(crt, key):
    """True when both files hold a certificate and the private key that matches it, as an
    OpenSSL other than the agent's reads them."""
    try:
        ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(crt, key)
        return True
    except (ssl.SSLError, OSError):
        return False


def certificado_servido(porta):
    with socket.create_connection(("127.0.0.1", porta), timeout=s.GUARDA) as sock:
        with s.CLIENTE_TLS.wrap_socket(sock) as tls:
            return tls.getpeercert(binary_form=True)


def der_do_arquivo(crt):
    with open(crt, encoding="ascii") as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def com_portas(texto, de, para):
    """The settings file `texto` written for the ports `para` instead of `de`."""
    for chave, antiga, nova in zip(("porta", "porta_ui"), de, para):
        texto = texto.replace(f'"{chave}": "{antiga}",', f'"{chave}": "{nova}",', 1)
    return texto.encode()


def aguardar(condicao, processo):
    """Returns as soon as `condicao()` holds, asking every fraction of a millisecond."""
    limite = time.monotonic() + s.GUARDA
    while not condicao():
        if processo.poll() is not None or time.monotonic() > limite:
            raise AssertionError("the agent never came to the point aimed at")
        time.sleep(0.0002)


class AgenteReiniciavel(s.Agente):
    """The harness's agent, which can be killed and started again in the same data folder, and
    started without waiting for its ports."""

    def __init__(self, esperar=True, **config):
        self._esperar = esperar
        self.partidas = 0
        super().__init__(**config)

    def iniciar(self, ambiente):
        self.ambiente = ambiente
        self.partidas += 1
        self.inicio_saida = self.saida.seek(0, os.SEEK_END)
        processo = super().iniciar(ambiente)
        # Popen returns once the program is exec'd.
        self.exec_em = time.monotonic()
        return processo

    def _aguardar_portas(self):
        if self._esperar:
            super()._aguardar_portas()

    def matar(self):
        self.processo.kill()
        self.processo.wait()

    def reiniciar(self):
        self.processo = self.iniciar(self.ambiente)
        s.Agente._aguardar_portas(self)

    def saida_desta_partida(self):
        # A handle of its own: the running agent writes at the harness handle's offset.
        with open(self.saida.name, "rb") as f:
            f.seek(self.inicio_saida)
            return f.read().decode(errors="replace")

    # -- its files

    def caminho(self, *partes):
        return os.path.join(self.dados, *partes)

    def config(self):
        return ler(self.caminho("config.json"))

    def crt(self):
        return self.caminho("tls", "agente.crt")

    def key(self):
        return self.caminho("tls", "agente.key")

    def pasta_autostart(self):
        return os.path.join(self.pasta_raiz.name, "xdg", "autostart")


class QuedaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        print(f"\nseed {SEMENTE} (ORVALIS_QUEDA_SEMENTE={SEMENTE} replays it)", file=sys.stderr)

    def aceitar_config(self, texto, permitidos, contexto):
        """The file is one of the `permitidos` texts, byte for byte."""
        self.assertIsNotNone(texto, f"{contexto}: config.json is gone")
        self.assertIn(texto, permitidos,
                      f"{contexto}: config.json is neither the old nor a new complete file: "
                      f"{texto[:400]!r}")

    def conferir_partida(self, a, contexto):
        """The start after a kill: running, no start-up message box, the settings of before."""
        self.assertIsNone(a.processo.poll(), f"{contexto}: the restarted agent ended")
        saida = a.saida_desta_partida()
        self.assertNotIn(CAIXA_DE_PARTIDA, saida, f"{contexto}: start-up message box: {saida}")
        d = a.requisitar("GET", "/config/dados", tls=False, registrada=False).json()
        self.assertEqual((d["token_pareamento"], d["porta"]), (s.TOKEN, str(a.porta)),
                         f"{contexto}: the settings were lost")
        self.assertIsNone(ler(a.caminho("config.json.tmp")),
                          f"{contexto}: the temporary file outlived a start")
        return d

    def conferir_tls(self, a, contexto):
        """Served over TLS with the pair on disk, which is complete and matching."""
        self.assertTrue(par_completo(a.crt(), a.key()),
                        f"{contexto}: the TLS pair on disk is not a matching pair")
        servido = certificado_servido(a.porta)
        self.assertEqual(servido, der_do_arquivo(a.crt()),
                         f"{contexto}: the served certificate is not the one on disk")
        return servido

    # -- (a) during the first start

    def test_queda_na_primeira_partida(self):
        rnd = random.Random(SEMENTE)

        # One clean first start: the file it writes, and how long it takes.
        a = AgenteReiniciavel()
        try:
            prontas = time.monotonic() - a.exec_em
            modelo = a.config().decode()
            self.assertEqual(list(json.loads(modelo)), CHAVES)
            portas_modelo = (a.porta, a.porta_ui)
            a.encerrar()
        finally:
            a.liberar()

        # A third of the kills at any moment of the start, counted from exec. The others aim
        # at the few milliseconds that matter, which the machine's load moves by far more: a
        # short random time after the write's first file appears (the temporary settings file,
        # or the settings already replaced when the poll missed it; the certificate, before
        # the key).
        def gatilho_config(a):
            tmp, arquivo = a.caminho("config.json.tmp"), a.caminho("config.json")
            inode = os.stat(arquivo).st_ino
            return lambda: os.path.exists(tmp) or os.stat(arquivo).st_ino != inode

        def gatilho_tls(a):
            return lambda: os.path.exists(a.crt())

        gatilhos = ((None, "exec"), (gatilho_config, "config.json.tmp appeared"),
                    (gatilho_tls, "tls/agente.crt appeared"))
        estados = collections.Counter()
        for rodada in range(RODADAS_PARTIDA):
            gatilho, apos = gatilhos[rodada % len(gatilhos)]
            if gatilho is None:
                atraso = PASSO * rnd.randint(0, int(prontas * 1.1 / PASSO))
            else:
                atraso = PASSO * rnd.randint(0, 4)
            contexto = f"seed {SEMENTE}, round {rodada}, kill {atraso * 1000:.0f} ms after {apos}"
            with self.subTest(rodada=rodada):
                a = AgenteReiniciavel(esperar=False)
                try:
                    antigo = a.config()
                    config_novo = com_portas(modelo, portas_modelo, (a.porta, a.porta_ui))
                    if gatilho is None:
                        time.sleep(max(0.0, atraso - (time.monotonic() - a.exec_em)))
                    else:
                        aguardar(gatilho(a), a.processo)
                        time.sleep(atraso)
                    a.matar()

                    # What the kill left.
                    texto = a.config()
                    self.aceitar_config(texto, (antigo, config_novo), contexto)
                    estados["config " + ("new" if texto == config_novo else "old")] += 1
                    if ler(a.caminho("config.json.tmp")) is not None:
                        estados["config.json.tmp beside it"] += 1
                    crt, key = ler(a.crt()), ler(a.key())
                    completo = par_completo(a.crt(), a.key())
                    tls = ("TLS pair complete" if completo else
                           "TLS pair absent" if crt is None and key is None else
                           "TLS pair partial")
                    estados[tls] += 1

                    a.reiniciar()
                    contexto += f" ({tls})"
                    self.conferir_partida(a, contexto)
                    self.assertEqual(a.config(), config_novo, contexto)
                    servido = self.conferir_tls(a, contexto)
                    if completo:
                        self.assertEqual(servido, ssl.PEM_cert_to_DER_cert(crt.decode()),
                                         f"{contexto}: a complete pair was made again")
                    linhas = a.parar()
                    self.assertEqual(linhas[-1], ("INFO", "agente encerrado"), contexto)
                    self.assertEqual([m for n, m in linhas if n == "ERROR"], [], contexto)
                finally:
                    a.liberar()
        print(f"first start, {RODADAS_PARTIDA} kills: " +
              ", ".join(f"{k} {v}" for k, v in sorted(estados.items())), file=sys.stderr)

    # -- (b) during settings saves

    def test_queda_durante_salvamentos(self):
        rnd = random.Random(SEMENTE + 1)
        a = AgenteReiniciavel()
        try:
            inicial = a.config()
            texto = inicial.decode()
            ligado, desligado = '"iniciar_com_windows": true,', '"iniciar_com_windows": false,'
            self.assertIn(desligado, texto)
            versoes = {False: inicial, True: texto.replace(desligado, ligado).encode()}
            certificado = self.conferir_tls(a, "first start")
            entrada = os.path.join(a.pasta_autostart(), "OrvalisAssinador.desktop")
            r = a.requisitar("POST", "/config/autostart", b'{"habilitar": true}', tls=False,
                             registrada=False)
            self.assertEqual(r.status, 200)
            entrada_inteira = ler(entrada)
            self.assertTrue(entrada_inteira.startswith(b"[Desktop Entry]\n"), entrada_inteira)
            self.assertEqual(a.config(), versoes[True])

            estados = collections.Counter()
            salvamentos = 0
            habilitado = True
            for rodada in range(RODADAS_SALVAMENTO):
                atraso = PASSO * rnd.randint(0, int(0.3 / PASSO))
                contexto = (f"seed {SEMENTE}, round {rodada}, kill {atraso * 1000:.0f} ms "
                            "into the saves")
                with self.subTest(rodada=rodada, atraso_ms=round(atraso * 1000)):
                    alternador = Alternador(a.porta_ui, habilitado, rnd.random() < 0.5)
                    alternador.start()
                    time.sleep(atraso)
                    a.matar()
                    alternador.join(s.GUARDA)
                    self.assertFalse(alternador.is_alive(), contexto)
                    self.assertIsNone(alternador.falha, f"{contexto}: {alternador.falha}")
                    salvamentos += alternador.respondidos

                    # The file holds the last answered value or the one in flight; never a
                    # value older than an answer already given.
                    permitidos = {alternador.confirmado, alternador.em_voo} - {None}
                    texto = a.config()
                    self.aceitar_config(texto, [versoes[v] for v in permitidos], contexto)
                    habilitado = texto == versoes[True]
                    estados["setting " + ("on" if habilitado else "off")] += 1
                    if ler(a.caminho("config.json.tmp")) is not None:
                        estados["config.json.tmp beside it"] += 1
                    # The registration is written whole, through a rename, or removed.
                    registro = ler(entrada)
                    self.assertIn(registro, (None, entrada_inteira),
                                  f"{contexto}: the autostart entry")
                    if (registro is not None) != habilitado:
                        estados["registration ahead of the setting"] += 1

                    a.reiniciar()
                    d = self.conferir_partida(a, contexto)
                    self.assertIs(d["iniciar_com_windows"], habilitado, contexto)
                    # Start-up brings the registration in line with the setting, and clears
                    # what the killed writes left.
                    self.assertEqual(ler(entrada), entrada_inteira if habilitado else None,
                                     contexto)
                    pasta = a.pasta_autostart()
                    restos = set(os.listdir(pasta)) if os.path.isdir(pasta) else set()
                    self.assertEqual(restos - {"OrvalisAssinador.desktop"}, set(),
                                     f"{contexto}: left in the autostart folder")
                    self.assertEqual(certificado_servido(a.porta), certificado, contexto)

            linhas = a.parar()
            self.assertEqual(linhas[-1], ("INFO", "agente encerrado"))
            self.assertEqual([m for n, m in linhas if n == "ERROR"], [])
            self.assertEqual(sum(1 for _, m in linhas if m.startswith("agente iniciando")),
                             a.partidas)
            self.assertGreater(salvamentos, RODADAS_SALVAMENTO)
            print(f"settings saves, {RODADAS_SALVAMENTO} kills after {salvamentos} answered "
                  "saves: " + ", ".join(f"{k} {v}" for k, v in sorted(estados.items())),
                  file=sys.stderr)
        finally:
            a.liberar()


class Alternador(threading.Thread):
    """Switches start-at-login back and forth over one keep-alive connection to the plain-HTTP
    port until the agent goes away, remembering the last answered value and the one in flight."""

    def __init__(self, porta_ui, atual, primeiro):
        super().__init__(daemon=True)
        self.porta_ui, self.proximo = porta_ui, primeiro
        self.confirmado, self.em_voo = atual, None
        self.respondidos = 0
        self.falha = None

    def run(self):
        conexao = http.client.HTTPConnection("127.0.0.1", self.porta_ui, timeout=s.GUARDA)
        try:
            while True:
                valor = self.proximo
                self.em_voo = valor
                try:
                    conexao.request("POST", "/config/autostart",
                                    json.dumps({"habilitar": valor}).encode(),
                                    {"Content-Type": "application/json"})
                    r = conexao.getresponse()
                    corpo = r.read()
                except (OSError, http.client.HTTPException):
                    return  # the agent was killed
                if (r.status, json.loads(corpo)) != (200, {"iniciar_com_windows": valor}):
                    self.falha = f"answer {r.status} {corpo!r}"
                    return
                self.confirmado, self.em_voo = valor, None
                self.respondidos += 1
                self.proximo = not valor
        finally:
            conexao.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    s.EXECUTAVEL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
