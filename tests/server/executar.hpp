// Runs a handler coroutine to completion on an io_context of its own, the way
// a listener would, so route, guard and handler logic is tested without sockets.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <thread>

#include "server/rotas.hpp"

namespace orvalis::teste {

inline server::Requisicao requisicao(std::string metodo, std::string caminho,
                                     server::Cabecalhos cabecalhos = {}, std::string corpo = {}) {
  server::Requisicao r;
  r.metodo = std::move(metodo);
  r.caminho = std::move(caminho);
  r.cabecalhos = std::move(cabecalhos);
  r.corpo = std::string_view(corpo);
  return r;
}

inline server::Resposta executar(const server::Handler& h, server::Requisicao req) {
  boost::asio::io_context io;
  auto trabalho = boost::asio::make_work_guard(io);
  server::Resposta resp;
  std::exception_ptr erro;
  boost::asio::co_spawn(io, h(req, resp), [&](std::exception_ptr e) {
    erro = e;
    trabalho.reset();
  });
  io.run();
  if (erro) std::rethrow_exception(erro);
  return resp;
}

}  // namespace orvalis::teste
