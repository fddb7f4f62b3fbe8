"""The product's web site as the self-update tests need it: the manifest and one executable over
HTTPS on 127.0.0.1, with a certificate of its own that the test hands to the agent as its roots."""

import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading


def servir(arquivos, pedidos, contexto=None, tipo=None):
    """A thread serving GET for the paths in `arquivos` (bytes) on 127.0.0.1, 404 for any other,
    recording every path asked for in `pedidos`; over TLS with `contexto`. Returns the server."""
    class Manipulador(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            pedidos.append(self.path)
            corpo = arquivos.get(self.path)
            if corpo is None:
                self.send_error(404)
                return
            self.send_response(200)
            if tipo:
                self.send_header("Content-Type", tipo)
            self.send_header("Content-Length", str(len(corpo)))
            self.end_headers()
            self.wfile.write(corpo)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manipulador)
    if contexto is not None:
        httpd.socket = contexto.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


class ServidorManifesto:
    """The product's web site, local: HTTPS on 127.0.0.1 with a certificate the test trusts,
    serving the manifest and one executable."""

    def __init__(self, pasta, nome="127.0.0.1"):
        """`nome` is the host in the addresses: Schannel matches names, not IP addresses."""
        self.ca = os.path.join(pasta, "site.crt")
        chave = os.path.join(pasta, "site.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", chave, "-out", self.ca,
                        "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True)
        self.arquivos = {}
        self.pedidos = []
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(self.ca, chave)
        self.httpd = servir(self.arquivos, self.pedidos, contexto)
        self.url = f"https://{nome}:{self.httpd.server_address[1]}"

    def publicar(self, versao, executavel=None):
        info = {"versao": versao, "obrigatoria": False}
        if executavel is not None:
            with open(executavel, "rb") as f:
                dados = f.read()
            self.arquivos["/download/orvalis-assinador"] = dados
            info.update(url_download=self.url + "/download/orvalis-assinador",
                        sha256=hashlib.sha256(dados).hexdigest())
        self.arquivos["/apps/assinador/versao.json"] = json.dumps(info).encode()

    def fechar(self):
        self.httpd.shutdown()
        self.httpd.server_close()
