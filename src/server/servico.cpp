#include "server/servico.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logger/logger.hpp"
#include "server/handlers_config.hpp"
#include "tlsutil/tlsutil.hpp"

namespace orvalis::server {

namespace {

// How long the exit waits for calls into the certificate store to end.
constexpr auto kEsperaChamadas = std::chrono::seconds(2);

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
  s->contexto_ = std::make_unique<Contexto>(Contexto{*s->gerenciador_, *s->pool_, fonte});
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
  // Not part of the API, but a page elsewhere must not switch it with a plain form.
  t.adicionar("POST", "/config/autostart",
              comOrigemConhecida(
                  handlerConfigAutostart(
                      {*s->pool_, opcoes.autostart ? *opcoes.autostart : autostart::DoSistema(),
                       &config::AlterarIniciarComWindows}),
                  fonte),
              kLimiteCorpoConfig);

  const Handler tabela = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  auto limite = [&t](std::string_view metodo, std::string_view caminho) {
    return t.limiteCorpo(metodo, caminho);
  };
  // Each listener has its own request log around the same table.
  s->io_ = std::make_unique<ContextosIO>(std::max(2u, std::thread::hardware_concurrency()));
  s->https_ = std::make_unique<ServidorHTTP>(
      *s->io_,
      OpcoesServidor{tls, logRequisicoes(comHostLocal(tabela, fonte)), limite, opcoes.limites});
  s->ui_ = std::make_unique<ServidorHTTP>(
      *s->io_,
      OpcoesServidor{nullptr, logRequisicoes(comHostLocal(tabela, fonte)), limite, opcoes.limites});
  return s;
}

Servico::~Servico() {
  // The I/O threads go first: nothing they run may outlive what it uses.
  if (io_) io_->Parar();
  if (!pool_->Aguardar(std::chrono::steady_clock::now() + kEsperaChamadas)) {
    // A call still blocked (a token's PIN dialog left open) will use the
    // facade and post its answer to a context when it returns: those stay
    // alive until the process ends instead of holding up its exit.
    logger::Warn("encerrando com uma chamada ao certificado ainda em andamento");
    static std::mutex mu;
    static auto* restos = new std::vector<std::shared_ptr<void>>();  // never freed, by design
    std::lock_guard trava(mu);
    restos->emplace_back(std::move(pool_));
    restos->emplace_back(std::move(gerenciador_));
    restos->emplace_back(std::move(contexto_));
    restos->emplace_back(std::move(io_));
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
