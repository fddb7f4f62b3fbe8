// One HTTP/1.1 listener on 127.0.0.1, plain or TLS, that hands each request to
// a Handler. Every connection is its own coroutine, so slow or idle clients
// never hold up others; every stage has a deadline and the header block and
// body a size limit.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/erro.hpp"
#include "server/http.hpp"

namespace orvalis::server {

struct LimitesServidor {
  std::chrono::milliseconds leitura{10'000};  // whole request, body included, from its first byte
  std::chrono::milliseconds cabecalho{
      5'000};  // header block (and TLS handshake), from its first byte
  std::chrono::milliseconds escrita{
      30'000};                               // answer complete, from the end of the request headers
  std::chrono::milliseconds ocioso{60'000};  // keep-alive wait for the next request's first byte
  std::size_t maxCabecalho = 65'536;         // larger header block → 431
  std::size_t maxConexoes = 256;             // open at once; further ones are closed on accept
};

// Bytes of request bodies that may be held at once, shared by listeners. A
// body's room is taken before it is read (its declared length, or the route's
// whole limit when it comes in chunks) and given back with the request.
// Thread-safe.
class OrcamentoCorpos {
 public:
  explicit OrcamentoCorpos(std::size_t maximo) : maximo_(maximo) {}
  bool reservar(std::size_t n);
  void devolver(std::size_t n) { usado_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t maximo() const { return maximo_; }

 private:
  const std::size_t maximo_;
  std::atomic<std::size_t> usado_{0};
};

// Who is at the other end of a loopback connection: the owner's id (as the
// system writes it) and whether it is the agent's own user.
struct DonoConexao {
  std::string id;
  bool mesmoUsuario = false;
};
using VerificarPar = std::function<core::Resultado<DonoConexao>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remoto)>;

struct OpcoesServidor {
  // Null: plain HTTP. Otherwise the server restricts it to TLS 1.2 and 1.3 and
  // keeps it alive while any connection uses it.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The whole application; called concurrently from the io_context's threads.
  Handler handler;
  // Body limit for a request, decided after its headers: 0 means the handler
  // reads no body (up to 256 KiB of it are then discarded to keep the
  // connection). Absent: 0 for every request.
  // The headers are known, the body not yet: a request the guards will refuse gets 0.
  std::function<std::size_t(const Requisicao& req)> limiteCorpo;
  LimitesServidor limites;
  // Null: bodies are bounded only one by one.
  std::shared_ptr<OrcamentoCorpos> orcamento;
  // Asked right after accept, before anything is read: a connection whose peer
  // is another user, or whose peer cannot be told, is closed (with a WARN line,
  // unless the failure is TipoErro::NaoEncontrado: the peer has already gone).
  // Null: no check.
  VerificarPar verificarPar;
  // Set once listening: true while "localhost" leads only here (the listener
  // also holds [::1] at its port, or the system has no IPv6 loopback); false
  // when another program holds [::1] there, and once Servir has returned. May be null.
  std::shared_ptr<std::atomic<bool>> localhostProprio;
};

// I/O threads that each run an io_context of their own. A connection lives on
// one of them from accept to close, so its work needs no strand and never
// hops between threads.
class ContextosIO {
 public:
  explicit ContextosIO(unsigned threads);
  // Stops and joins (see Parar), then drops every context's pending work
  // before any context is freed: work left on one context may hold objects
  // (a connection, a listener's timer) that belong to another.
  ~ContextosIO();
  ContextosIO(const ContextosIO&) = delete;
  ContextosIO& operator=(const ContextosIO&) = delete;

  // The next context in turn; thread-safe.
  boost::asio::io_context& proximo();
  boost::asio::io_context& primeiro() { return *contextos_.front(); }
  // Stops every context and joins its thread; idempotent, not from an I/O thread.
  void Parar();

 private:
  // An io_context whose pending work can be dropped without freeing it.
  struct Contexto : boost::asio::io_context {
    explicit Contexto(int concorrencia) : io_context(concorrencia) {}
    using io_context::destroy;
    using io_context::shutdown;
  };
  std::vector<std::unique_ptr<Contexto>> contextos_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> vez_{0};
};

class ServidorHTTP {
 public:
  // Connections spread over the group's contexts; the group must outlive them.
  ServidorHTTP(ContextosIO& grupo, OpcoesServidor opcoes);
  // Closes whatever is still open without waiting; call after Servir returned.
  ~ServidorHTTP();
  ServidorHTTP(const ServidorHTTP&) = delete;
  ServidorHTTP& operator=(const ServidorHTTP&) = delete;

  // Listens on 127.0.0.1:porta ("0": any free port), calls `aoEscutar` with the
  // real port once listening, and blocks until the listener ends. Returns no
  // error after Encerrar (also when Encerrar came first), otherwise the error
  // that ended it ("listen tcp 127.0.0.1:47100: bind: address already in use").
  // Must not run on one of the io_context's threads. Once per object.
  core::Resultado<void> Servir(const std::string& porta,
                               std::function<void(unsigned short)> aoEscutar = {});

  // Stops accepting, closes idle connections, lets requests in progress finish
  // (their answers carry "Connection: close") and waits for them until `prazo`;
  // then closes the rest and fails with "context deadline exceeded". Handlers
  // still running afterwards keep what they use alive. Thread-safe; blocks, so
  // not for the io_context's threads.
  core::Resultado<void> Encerrar(std::chrono::steady_clock::time_point prazo);

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
};

}  // namespace orvalis::server
