// One HTTP/1.1 listener on 127.0.0.1, plain or TLS, that hands each request to
// a Handler. Every connection is its own coroutine, so slow or idle clients
// never hold up others; every stage has a deadline and the header block and
// body a size limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/erro.hpp"
#include "http/contextos_io.hpp"
#include "http/opcoes_servidor.hpp"

namespace orvalis::http {

namespace internal {
struct EstadoServidor;
}  // namespace internal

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

 private:
  std::shared_ptr<internal::EstadoServidor> estado_;
};

}  // namespace orvalis::http
