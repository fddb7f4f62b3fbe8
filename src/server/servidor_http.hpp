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
#include "server/contextos_io.hpp"
#include "server/http.hpp"
#include "server/limites.hpp"

namespace orvalis::server {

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
  std::function<LimiteCorpo(const Requisicao& req)> limiteCorpo;
  LimitesServidor limites;
  // Null: bodies are bounded only one by one. Small ones (LimiteCorpo::pequeno) never take from it.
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
