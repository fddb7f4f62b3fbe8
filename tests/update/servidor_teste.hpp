// Loopback servers for the update tests: an HTTPS server whose answers the
// test scripts, with a certificate from a CA that only these tests trust, a
// plain-HTTP server with one fixed answer, and a small proxy that tunnels
// CONNECT requests.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "comum/certificados.hpp"
#include "comum/pasta_temporaria.hpp"

namespace orvalis::teste {

// The name the tests' HTTPS addresses use. curl's Schannel back end matches
// the host only against the certificate's DNS names, never an IP address.
#ifdef _WIN32
inline constexpr std::string_view kHospedeiro = "localhost";
#else
inline constexpr std::string_view kHospedeiro = "127.0.0.1";
#endif

// The CA's key kind. Wine's crypt32, which Schannel's chain check goes
// through, refuses every ECDSA signature whose r or s is shorter than the
// curve (about one in 128), so there the CA signs with RSA.
#ifdef _WIN32
inline constexpr TipoChave kChaveDaCA = TipoChave::RSA2048;
#else
inline constexpr TipoChave kChaveDaCA = TipoChave::P256;
#endif

// A CA of the tests and a certificate it issued for 127.0.0.1 and localhost.
struct Pki {
  Chave chaveCA = gerarChave(kChaveDaCA);
  Chave chaveServidor = gerarChave(TipoChave::P256);
  X509Ptr ca;
  X509Ptr servidor;
  std::string arquivoCA;  // the CA's PEM, for the client's test-only trust option

  explicit Pki(const PastaTemporaria& pasta) {
    OpcoesCertificado oca;
    oca.titular = "AC DOS TESTES DE ATUALIZACAO";
    oca.emissor = oca.titular;
    oca.usoDeChave = "critical,keyCertSign,cRLSign";
    oca.extensoes = {{NID_basic_constraints, "critical,CA:TRUE"}};
    ca = gerarCertificado(chaveCA.get(), oca);
    OpcoesCertificado os;
    os.titular = "localhost";
    os.emissor = oca.titular;
    os.usoDeChave = "critical,digitalSignature";
    os.serial = 2;
    os.chaveEmissor = chaveCA.get();
    os.extensoes = {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                    {NID_ext_key_usage, "serverAuth"}};
    servidor = gerarCertificado(chaveServidor.get(), os);
    arquivoCA = pasta / "ca.pem";
    gravarTudo(arquivoCA, pemCertificado(ca.get()));
  }
};

namespace detalhe {

// The few socket calls that Winsock names or shapes otherwise. Asio's headers
// start Winsock before any test runs. Sockets are never inherited: processes
// a test starts keep none of the servers' connections.
#ifdef _WIN32
using Soquete = SOCKET;
inline constexpr int kSemSinal = 0;  // Winsock raises no SIGPIPE
inline bool valido(Soquete s) { return s != INVALID_SOCKET; }
inline Soquete novoSoquete() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
inline Soquete aceitarSoquete(Soquete escuta) {
  const Soquete s = ::accept(escuta, nullptr, nullptr);
  if (valido(s)) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}
inline int esperarSoquetes(pollfd* p, unsigned long n, int ms) { return ::WSAPoll(p, n, ms); }
inline void encerrarSoquete(Soquete s) { ::shutdown(s, SD_BOTH); }
inline void fecharSoquete(Soquete s) { ::closesocket(s); }
#else
using Soquete = int;
inline constexpr int kSemSinal = MSG_NOSIGNAL;
inline bool valido(Soquete s) { return s >= 0; }
inline Soquete novoSoquete() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Soquete aceitarSoquete(Soquete escuta) {
  return ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
}
inline int esperarSoquetes(pollfd* p, nfds_t n, int ms) { return ::poll(p, n, ms); }
inline void encerrarSoquete(Soquete s) { ::shutdown(s, SHUT_RDWR); }
inline void fecharSoquete(Soquete s) { ::close(s); }
#endif

// A listening socket on 127.0.0.1 with a port the kernel chose.
inline Soquete escutar(std::string& porta) {
  const Soquete s = novoSoquete();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!valido(s) || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, 64) != 0) {
    std::abort();
  }
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  porta = std::to_string(ntohs(a.sin_port));
  return s;
}

// Accepts connections until stopped and runs `atender` for each on a thread
// of its own; stopping shuts every open connection down and joins them all.
class Aceitador {
 public:
  explicit Aceitador(std::function<void(Soquete)> atender) : atender_(std::move(atender)) {
    escuta_ = escutar(porta_);
    laco_ = std::thread([this] { aceitar(); });
  }
  ~Aceitador() { parar(); }

  void parar() {
    {
      std::lock_guard l(mu_);
      if (parado_) return;
      parado_ = true;
      for (Soquete fd : abertas_) encerrarSoquete(fd);
    }
    mudou_.notify_all();
    laco_.join();
    for (auto& t : conexoes_) t.join();
    fecharSoquete(escuta_);
  }

  const std::string& porta() const { return porta_; }
  bool parado() {
    std::lock_guard l(mu_);
    return parado_;
  }
  // Waits until stopped or `limite` passes.
  void esperarParada(std::chrono::milliseconds limite) {
    std::unique_lock l(mu_);
    mudou_.wait_for(l, limite, [this] { return parado_; });
  }

 private:
  void aceitar() {
    for (;;) {
      pollfd p{escuta_, POLLIN, 0};
      esperarSoquetes(&p, 1, 20);
      std::lock_guard l(mu_);
      if (parado_) return;
      if (!(p.revents & POLLIN)) continue;
      const Soquete fd = aceitarSoquete(escuta_);
      if (!valido(fd)) continue;
      abertas_.insert(fd);
      conexoes_.emplace_back([this, fd] {
        atender_(fd);
        std::lock_guard l2(mu_);
        abertas_.erase(fd);
        fecharSoquete(fd);
      });
    }
  }

  std::function<void(Soquete)> atender_;
  std::string porta_;
  Soquete escuta_{};
  std::mutex mu_;
  std::condition_variable mudou_;
  bool parado_ = false;                // guarded by mu_
  std::set<Soquete> abertas_;          // guarded by mu_
  std::vector<std::thread> conexoes_;  // joined by parar(), after the loop has ended
  std::thread laco_;
};

}  // namespace detalhe

struct PedidoRecebido {
  std::string alvo;
  std::map<std::string, std::string> cabecalhos;  // names in lower case
};

struct RespostaTeste {
  unsigned status = 200;
  std::string corpo;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  // More bytes announced by Content-Length than `corpo` has: after `corpo`
  // the server sends nothing more until it is stopped.
  std::size_t faltando = 0;
};

// One request per connection, answered with "Connection: close".
class ServidorHttps {
 public:
  using Tratador = std::function<RespostaTeste(const PedidoRecebido&)>;

  ServidorHttps(const Pki& pki, Tratador tratar)
      : tls_(boost::asio::ssl::context::tls_server), tratar_(std::move(tratar)) {
    const std::string cert = pemCertificado(pki.servidor.get());
    const std::string chave = pemChave(pki.chaveServidor.get(), FormatoChavePEM::PKCS8);
    tls_.use_certificate(boost::asio::buffer(cert), boost::asio::ssl::context::pem);
    tls_.use_private_key(boost::asio::buffer(chave), boost::asio::ssl::context::pem);
    aceitador_ = std::make_unique<detalhe::Aceitador>([this](detalhe::Soquete fd) { atender(fd); });
  }
  ~ServidorHttps() { aceitador_->parar(); }

  std::string url(std::string_view caminho) const {
    return fmt::format("https://{}:{}{}", kHospedeiro, aceitador_->porta(), caminho);
  }
  const std::string& porta() const { return aceitador_->porta(); }
  std::vector<PedidoRecebido> pedidos() {
    std::lock_guard l(mu_);
    return pedidos_;
  }
  std::size_t contar(std::string_view alvo) {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(std::count_if(pedidos_.begin(), pedidos_.end(),
                                                  [&](const auto& p) { return p.alvo == alvo; }));
  }

 private:
  // OpenSSL works on the accepted socket itself, which stays the accepter's
  // to shut down and close: no second handle to the connection.
  void atender(detalhe::Soquete fd) {
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_.native_handle()), SSL_free);
    // A client that gives up (a rejected certificate, a time limit) is part of the tests.
    if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(fd)) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return;
    }
    std::string cabecalho;
    char buf[4096];
    while (cabecalho.find("\r\n\r\n") == std::string::npos && cabecalho.size() < 16384) {
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      cabecalho.append(buf, static_cast<std::size_t>(n));
    }
    const PedidoRecebido p = lerPedido(cabecalho);
    {
      std::lock_guard l(mu_);
      pedidos_.push_back(p);
    }
    const RespostaTeste r = tratar_(p);
    std::string texto =
        fmt::format("HTTP/1.1 {} Teste\r\nContent-Length: {}\r\nConnection: close\r\n", r.status,
                    r.corpo.size() + r.faltando);
    for (const auto& [nome, valor] : r.cabecalhos) texto += nome + ": " + valor + "\r\n";
    texto += "\r\n";
    texto += r.corpo;
    for (std::size_t feito = 0; feito < texto.size();) {
      const int n =
          SSL_write(ssl.get(), texto.data() + feito,
                    static_cast<int>(std::min<std::size_t>(texto.size() - feito, 1 << 20)));
      if (n <= 0) {
        ERR_clear_error();
        return;
      }
      feito += static_cast<std::size_t>(n);
    }
    if (r.faltando > 0) aceitador_->esperarParada(std::chrono::seconds(60));
  }

  // The request line's target and the header fields (names in lower case,
  // values without the blanks around them) of "GET /x HTTP/1.1\r\n...".
  static PedidoRecebido lerPedido(std::string_view texto) {
    PedidoRecebido p;
    auto linha = [&texto] {
      const auto fim = texto.find("\r\n");
      const std::string_view l = texto.substr(0, fim);
      texto.remove_prefix(fim == std::string_view::npos ? texto.size() : fim + 2);
      return l;
    };
    const std::string_view primeira = linha();
    const auto a = primeira.find(' ');
    const auto b = primeira.find(' ', a + 1);
    if (a != std::string_view::npos) p.alvo = std::string(primeira.substr(a + 1, b - a - 1));
    const auto aparar = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    for (std::string_view l = linha(); !l.empty(); l = linha()) {
      const auto doisPontos = l.find(':');
      if (doisPontos == std::string_view::npos) continue;
      std::string nome(l.substr(0, doisPontos));
      for (char& ch : nome) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      p.cabecalhos[nome] = std::string(aparar(l.substr(doisPontos + 1)));
    }
    return p;
  }

  boost::asio::ssl::context tls_;
  Tratador tratar_;
  std::mutex mu_;
  std::vector<PedidoRecebido> pedidos_;  // guarded by mu_
  std::unique_ptr<detalhe::Aceitador> aceitador_;
};

// A plain-HTTP server that answers every request with `resposta`: what a
// network attacker would put at an http:// address the update is led to.
class ServidorHttpSemTls {
 public:
  explicit ServidorHttpSemTls(RespostaTeste resposta)
      : resposta_(std::move(resposta)), aceitador_([this](detalhe::Soquete fd) { atender(fd); }) {}

  std::string url(std::string_view caminho) const {
    return fmt::format("http://127.0.0.1:{}{}", aceitador_.porta(), caminho);
  }
  std::size_t pedidos() {
    std::lock_guard l(mu_);
    return pedidos_;
  }

 private:
  void atender(detalhe::Soquete fd) {
    std::string pedido;
    char buf[4096];
    while (pedido.find("\r\n\r\n") == std::string::npos && pedido.size() < 8192) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      pedido.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard l(mu_);
      ++pedidos_;
    }
    std::string texto =
        fmt::format("HTTP/1.1 {} Teste\r\nContent-Length: {}\r\nConnection: close\r\n",
                    resposta_.status, resposta_.corpo.size());
    for (const auto& [nome, valor] : resposta_.cabecalhos) texto += nome + ": " + valor + "\r\n";
    texto += "\r\n" + resposta_.corpo;
    ::send(fd, texto.data(), texto.size(), detalhe::kSemSinal);
  }

  const RespostaTeste resposta_;
  std::mutex mu_;
  std::size_t pedidos_ = 0;       // guarded by mu_
  detalhe::Aceitador aceitador_;  // last: its threads use the members above
};

// An HTTP proxy that only tunnels: "CONNECT host:porta", then bytes both ways.
class ProxyConnect {
 public:
  ProxyConnect() : aceitador_([this](detalhe::Soquete fd) { tunelar(fd); }) {}

  std::string url() const { return "http://127.0.0.1:" + aceitador_.porta(); }
  std::vector<std::string> destinos() {
    std::lock_guard l(mu_);
    return destinos_;
  }

 private:
  void tunelar(detalhe::Soquete cliente) {
    std::string pedido;
    char buf[16384];
    while (pedido.find("\r\n\r\n") == std::string::npos && pedido.size() < 8192) {
      const ssize_t n = ::recv(cliente, buf, sizeof buf, 0);
      if (n <= 0) return;
      pedido.append(buf, static_cast<std::size_t>(n));
    }
    if (!pedido.starts_with("CONNECT ")) return;
    const std::string destino = pedido.substr(8, pedido.find(' ', 8) - 8);
    {
      std::lock_guard l(mu_);
      destinos_.push_back(destino);
    }
    const auto doisPontos = destino.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(destino.substr(doisPontos + 1))));
    const std::string hospedeiro = destino.substr(0, doisPontos);
    if (hospedeiro == "localhost") {
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      ::inet_pton(AF_INET, hospedeiro.c_str(), &a.sin_addr);
    }
    const detalhe::Soquete alvo = detalhe::novoSoquete();
    if (::connect(alvo, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      detalhe::fecharSoquete(alvo);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(cliente, ok.data(), ok.size(), detalhe::kSemSinal);
    pollfd p[2] = {{cliente, POLLIN, 0}, {alvo, POLLIN, 0}};
    while (!aceitador_.parado()) {
      if (detalhe::esperarSoquetes(p, 2, 20) <= 0) continue;
      bool fim = false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 ||
            ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), detalhe::kSemSinal) != n) {
          fim = true;
        }
      }
      if (fim) break;
    }
    detalhe::fecharSoquete(alvo);
  }

  std::mutex mu_;
  std::vector<std::string> destinos_;  // guarded by mu_
  detalhe::Aceitador aceitador_;       // last: its threads use the members above
};

}  // namespace orvalis::teste
