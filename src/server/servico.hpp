// The local service: the signing API over HTTPS on 127.0.0.1:Porta and the
// configuration interface over plain HTTP on 127.0.0.1:PortaUI, one route
// table for both, and the signing facade they share.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/erro.hpp"
#include "http/servidor_http.hpp"
#include "platform/autostart/autostart.hpp"
#include "server/guardas.hpp"
#include "server/handlers.hpp"
#include "server/pool_bloqueante.hpp"
#include "server/rotas.hpp"
#include "signer/gerenciador.hpp"

namespace orvalis::server {

struct OpcoesServico {
  FonteConfig fonte;                               // empty: config::Atual
  std::shared_ptr<platform::certstore::Api> loja;  // empty: the system's store
  http::LimitesServidor limites;
  platform::autostart::Api* autostart = nullptr;  // null: the system's; else outlives the service
  http::VerificarPar verificarPar;                // empty: the system's check of the peer's user
};

// Bytes of request bodies held at once by both listeners together.
inline constexpr std::size_t kOrcamentoCorpos = 48u << 20;

// I/O threads for both listeners, whatever the number of cores: they only
// read, route, answer and sign with cheap keys; anything slower goes to the
// pools, whose CPU workers follow the cores. More of them would each sleep
// and wake for every request of a connection of their own, where two find
// several connections ready at each wake-up and spend less CPU per request.
inline constexpr unsigned kThreadsIO = 2;

class Servico {
 public:
  // Prepares the TLS pair (failing with "preparar certificado TLS local: …"),
  // the facade and the route table. Starts the I/O threads, not the listeners.
  static core::Resultado<std::unique_ptr<Servico>> Novo(const config::Config& cfg,
                                                        const std::string& pastaDados,
                                                        OpcoesServico opcoes = {});
  ~Servico();
  Servico(const Servico&) = delete;
  Servico& operator=(const Servico&) = delete;

  // Serve until Parar; no error after Parar, else what ended the listener.
  // `aoEscutar` receives the bound port (tests pass "0").
  core::Resultado<void> Iniciar(const std::string& porta,
                                std::function<void(unsigned short)> aoEscutar = {});
  core::Resultado<void> IniciarUI(const std::string& porta,
                                  std::function<void(unsigned short)> aoEscutar = {});
  // Both listeners within one 5-second deadline, then the A1 store ends.
  void Parar();

  signer::Gerenciador& Gerenciador() { return *gerenciador_; }

 private:
  Servico() = default;
  // Serves one listener, keeping the port it holds in `propria` meanwhile.
  core::Resultado<void> servir(http::ServidorHTTP& servidor, std::atomic<unsigned>& propria,
                               const std::string& porta,
                               std::function<void(unsigned short)> aoEscutar);

  std::unique_ptr<http::ContextosIO> io_;
  std::unique_ptr<PoolBloqueante> pool_ = std::make_unique<PoolBloqueante>();
  std::unique_ptr<PoolBloqueante> poolCPU_;
  std::shared_ptr<PortasProprias> portas_ = std::make_shared<PortasProprias>();
  std::unique_ptr<signer::Gerenciador> gerenciador_;
  std::unique_ptr<Contexto> contexto_;
  TabelaRotas rotas_;
  std::unique_ptr<http::ServidorHTTP> https_;
  std::unique_ptr<http::ServidorHTTP> ui_;
};

}  // namespace orvalis::server
