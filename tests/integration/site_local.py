"""The product's web site as the self-update tests need it: the manifest and one executable over
HTTPS on 127.0.0.1, with a certificate of its own that the test hands to the agent as its roots."""

import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading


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
        servidor = self

        class Manipulador(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                servidor.pedidos.append(self.path)
                corpo = servidor.arquivos.get(self.path)
                if corpo is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(corpo)))
                self.end_headers()
                self.wfile.write(corpo)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manipulador)
        contexto = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexto.load_cert_chain(self.ca, chave)
        self.httpd.socket = contexto.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://{nome}:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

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
