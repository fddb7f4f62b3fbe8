#include "server/servico.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logger/logger.hpp"
#include "platform/certstore/certstore.hpp"
#include "platform/processo/nucleos.hpp"
#include "platform/rede/par_local.hpp"
#include "server/montagem.hpp"
#include "tlsutil/tlsutil.hpp"

namespace orvalis::server {

namespace {

// How long the exit waits for calls into the certificate store to end.
constexpr auto kEsperaChamadas = std::chrono::seconds(2);

// The system's answer to who is at the other end of a loopback connection.
http::VerificarPar verificarParDoSistema() {
  return [](const boost::asio::ip::tcp::endpoint& local,
            const boost::asio::ip::tcp::endpoint& remoto) -> core::Resultado<http::DonoConexao> {
    auto dono = platform::DonoDoParLocal(local, remoto);
    if (!dono) return std::unexpected(std::move(dono.error()));
    return http::DonoConexao{std::move(dono->id), dono->mesmoUsuario};
  };
}

}  // namespace

core::Resultado<std::unique_ptr<Servico>> Servico::Novo(const config::Config& cfg,
                                                        const std::string& pastaDados,
                                                        OpcoesServico opcoes) {
  auto par = tlsutil::ObterCertificado(pastaDados, cfg.CertTLSPersonalizado,
                                       cfg.KeyTLSPersonalizado, cfg.DominioAgente);
  if (!par) return std::unexpected(core::envolver("preparar certificado TLS local", par.error()));

  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  if (auto r = tlsutil::Instalar(tls->native_handle(), *par); !r) {
    return std::unexpected(core::envolver("preparar certificado TLS local", r.error()));
  }

  std::unique_ptr<Servico> s(new Servico());
  FonteConfig fonte = opcoes.fonte ? std::move(opcoes.fonte) : FonteConfig(&config::Atual);
  s->gerenciador_ = opcoes.loja ? std::make_unique<signer::Gerenciador>(opcoes.loja)
                                : std::make_unique<signer::Gerenciador>();
  const unsigned nucleos = platform::NucleosDisponiveis();
  s->poolCPU_ = std::make_unique<PoolBloqueante>(nucleos, nucleos);
  s->contexto_ =
      std::make_unique<Contexto>(Contexto{*s->gerenciador_, *s->pool_, fonte, *s->poolCPU_});
  Contexto& c = *s->contexto_;
  const Portas portas = s->portas_;

  montarRotas(s->rotas_, c,
              {*s->pool_, opcoes.autostart ? *opcoes.autostart : platform::autostart::DoSistema(),
               &config::AlterarIniciarComWindows},
              portas);
  // Each listener answers for "localhost" only while that name leads to it alone.
  const std::shared_ptr<std::atomic<bool>> localhostHTTPS(s->portas_, &s->portas_->httpsLocalhost);
  const std::shared_ptr<std::atomic<bool>> localhostUI(s->portas_, &s->portas_->uiLocalhost);
  // Each listener has its own request log around the same table.
  auto https = montarOuvinte(s->rotas_, fonte, localhostHTTPS);
  auto ui = montarOuvinte(s->rotas_, fonte, localhostUI);
  auto orcamento = std::make_shared<http::OrcamentoCorpos>(kOrcamentoCorpos);
  http::VerificarPar verificar =
      opcoes.verificarPar ? std::move(opcoes.verificarPar) : verificarParDoSistema();
  s->io_ = std::make_unique<http::ContextosIO>(kThreadsIO);
  s->https_ = std::make_unique<http::ServidorHTTP>(
      *s->io_, http::OpcoesServidor{tls, std::move(https.handler), std::move(https.limiteCorpo),
                                    opcoes.limites, orcamento, verificar, localhostHTTPS});
  s->ui_ = std::make_unique<http::ServidorHTTP>(
      *s->io_, http::OpcoesServidor{nullptr, std::move(ui.handler), std::move(ui.limiteCorpo),
                                    opcoes.limites, orcamento, verificar, localhostUI});
  return s;
}

Servico::~Servico() {
  // The I/O threads go first: nothing they run may outlive what it uses.
  if (io_) io_->Parar();
  // One opened since Parar (or without it) would outlive the agent on screen.
  platform::certstore::InterromperPedidosDePin();
  const auto prazo = std::chrono::steady_clock::now() + kEsperaChamadas;
  const bool cpuTerminou = !poolCPU_ || poolCPU_->Aguardar(prazo);
  if (!pool_->Aguardar(prazo) || !cpuTerminou) {
    // A call still blocked (a token's PIN dialog left open) will use the
    // facade and post its answer to a context when it returns: those stay
    // alive until the process ends instead of holding up its exit.
    logger::Warn("encerrando com uma chamada ao certificado ainda em andamento");
    static std::mutex mu;
    static auto* restos = new std::vector<std::shared_ptr<void>>();  // never freed, by design
    pool_->Abandonar();
    if (poolCPU_) poolCPU_->Abandonar();
    std::lock_guard trava(mu);
    restos->emplace_back(std::move(pool_));
    restos->emplace_back(std::move(poolCPU_));
    restos->emplace_back(std::move(gerenciador_));
    restos->emplace_back(std::move(contexto_));
    restos->emplace_back(std::move(io_));
  }
}

core::Resultado<void> Servico::Iniciar(const std::string& porta,
                                       std::function<void(unsigned short)> aoEscutar) {
  logger::Info("servidor local iniciado em https://127.0.0.1:{}", porta);
  return servir(*https_, portas_->https, porta, std::move(aoEscutar));
}

core::Resultado<void> Servico::IniciarUI(const std::string& porta,
                                         std::function<void(unsigned short)> aoEscutar) {
  logger::Info("interface local de configurações disponível em http://127.0.0.1:{}", porta);
  return servir(*ui_, portas_->ui, porta, std::move(aoEscutar));
}

core::Resultado<void> Servico::servir(http::ServidorHTTP& servidor, std::atomic<unsigned>& propria,
                                      const std::string& porta,
                                      std::function<void(unsigned short)> aoEscutar) {
  auto r = servidor.Servir(porta, [&](unsigned short real) {
    propria = real;
    if (aoEscutar) aoEscutar(real);
  });
  propria = 0;
  return r;
}

void Servico::Parar() {
  // A PIN dialog left open would hold its request, and so the stop, until
  // the deadline: it is closed now, and that request answered as cancelled.
  platform::certstore::InterromperPedidosDePin();
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (auto r = https_->Encerrar(prazo); !r)
    logger::Warn("erro ao encerrar servidor local: {}", r.error());
  if (auto r = ui_->Encerrar(prazo); !r) {
    logger::Warn("erro ao encerrar interface local de configurações: {}", r.error());
  }
  gerenciador_->Encerrar();
}

}  // namespace orvalis::server
