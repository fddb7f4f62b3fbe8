// What a listener is given: its TLS context, the application's handler, the
// limits of a request and connection, and the check of who connects.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/erro.hpp"
#include "http/http.hpp"
#include "http/limites.hpp"

namespace orvalis::http {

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

}  // namespace orvalis::http
