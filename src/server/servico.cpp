#include "server/servico.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>

#include "logger/logger.hpp"
#include "server/handlers_config.hpp"
#include "tlsutil/tlsutil.hpp"

namespace orvalis::server {

namespace {

boost::asio::awaitable<void> vazio(Requisicao&, Resposta&) { co_return; }

}  // namespace

core::Resultado<std::unique_ptr<Servico>> Servico::Novo(const config::Config& cfg,
                                                        const std::string& pastaDados,
                                                        OpcoesServico opcoes) {
  auto par = tlsutil::ObterCertificado(pastaDados, cfg.CertTLSPersonalizado,
                                       cfg.KeyTLSPersonalizado, cfg.DominioAgente);
  if (!par) return std::unexpected(core::envolver("preparar certificado TLS local", par.error()));

  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  if (auto r = tlsutil::instalar(tls->native_handle(), *par); !r) {
    return std::unexpected(core::envolver("preparar certificado TLS local", r.error()));
  }

  std::unique_ptr<Servico> s(new Servico());
  FonteConfig fonte = opcoes.fonte ? std::move(opcoes.fonte) : FonteConfig(&config::Atual);
  s->gerenciador_ = opcoes.loja ? std::make_unique<signer::Gerenciador>(opcoes.loja)
                                : std::make_unique<signer::Gerenciador>();
  s->contexto_ = std::make_unique<Contexto>(Contexto{*s->gerenciador_, s->pool_, fonte});
  Contexto& c = *s->contexto_;

  TabelaRotas& t = s->rotas_;
  t.adicionar("GET", "/status", comCORS(handlerStatus(fonte), fonte));
  t.adicionar("GET", "/certificados", comCORS(comPareamento(handlerCertificados(c), fonte), fonte));
  t.adicionar("POST", "/certificados/a1",
              comCORS(comPareamento(handlerCarregarA1(c), fonte), fonte), kLimiteCorpoA1);
  t.adicionar("DELETE", "/certificados/a1/{id}",
              comCORS(comPareamento(handlerDescarregarA1(c), fonte), fonte));
  t.adicionar("POST", "/assinar-hash", comCORS(comPareamento(handlerAssinarHash(c), fonte), fonte),
              kLimiteCorpoAssinatura);
  t.adicionar("OPTIONS", "*", comCORS(&vazio, fonte));
  t.adicionar("GET", "/", handlerPaginaConfig());
  t.adicionar("GET", "/config/dados", handlerConfigDados(fonte));
  t.adicionar("POST", "/config/autostart",
              handlerConfigAutostart({s->pool_, fonte,
                                      opcoes.autostart ? *opcoes.autostart : autostart::DoSistema(),
                                      &config::AlterarIniciarComWindows}),
              kLimiteCorpoConfig);

  const Handler tabela = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  auto limite = [&t](std::string_view metodo, std::string_view caminho) {
    return t.limiteCorpo(metodo, caminho);
  };
  // Each listener has its own request log around the same table.
  s->https_ = std::make_unique<ServidorHTTP>(
      s->io_,
      OpcoesServidor{tls, logRequisicoes(comHostLocal(tabela, fonte)), limite, opcoes.limites});
  s->ui_ = std::make_unique<ServidorHTTP>(
      s->io_,
      OpcoesServidor{nullptr, logRequisicoes(comHostLocal(tabela, fonte)), limite, opcoes.limites});

  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  auto trabalho =
      std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          s->io_.get_executor());
  for (unsigned i = 0; i < n; ++i) {
    s->threadsIO_.emplace_back([io = &s->io_, trabalho] { io->run(); });
  }
  return s;
}

Servico::~Servico() {
  io_.stop();
  for (auto& t : threadsIO_) {
    if (t.joinable()) t.join();
  }
}

core::Resultado<void> Servico::Iniciar(const std::string& porta,
                                       std::function<void(unsigned short)> aoEscutar) {
  logger::Info("servidor local iniciado em https://127.0.0.1:{}", porta);
  return https_->Servir(porta, std::move(aoEscutar));
}

core::Resultado<void> Servico::IniciarUI(const std::string& porta,
                                         std::function<void(unsigned short)> aoEscutar) {
  logger::Info("interface local de configurações disponível em http://127.0.0.1:{}", porta);
  return ui_->Servir(porta, std::move(aoEscutar));
}

void Servico::Parar() {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (auto r = https_->Encerrar(prazo); !r)
    logger::Warn("erro ao encerrar servidor local: {}", r.error());
  if (auto r = ui_->Encerrar(prazo); !r) {
    logger::Warn("erro ao encerrar interface local de configurações: {}", r.error());
  }
  gerenciador_->Encerrar();
}

}  // namespace orvalis::server
