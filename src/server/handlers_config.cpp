#include "server/handlers_config.hpp"

#include <memory>
#include <string>

#include "server/corpos.hpp"
#include "server/handlers.hpp"
#include "server/pagina.hpp"
#include "server/rotas.hpp"
#include "update/update.hpp"

namespace orvalis::server {

namespace {

// The page shows the pairing token, the A1 form and the start-at-login switch:
// no other site may frame it under its own clicks. It runs only its own inline
// blocks, loads nothing but its data-URL icon and asks only its own origin.
const std::string& politicaPagina() {
  static const std::string politica =
      "default-src 'none'; script-src " + std::string(hashesScriptPagina()) + "; style-src " +
      std::string(hashesEstiloPagina()) +
      "; img-src data:; connect-src 'self'; form-action 'none'; base-uri 'none'; "
      "frame-ancestors 'none'";
  return politica;
}

boost::asio::awaitable<void> pagina(Requisicao&, Resposta& resp) {
  resp.status = 200;
  resp.definir("Content-Type", "text/html; charset=utf-8");
  resp.definir("Content-Security-Policy", politicaPagina());
  // Browsers that predate frame-ancestors.
  resp.definir("X-Frame-Options", "DENY");
  resp.definir("X-Content-Type-Options", "nosniff");
  resp.definir("Referrer-Policy", "no-referrer");
  resp.corpo.assign(paginaConfig());
  co_return;
}

}  // namespace

// The page needs no settings or context, so the coroutine function itself is the handler and there
// is no closure to keep alive.
Handler handlerPaginaConfig() { return &pagina; }

namespace {

boost::asio::awaitable<void> dados(FonteConfig fonte, Requisicao&, Resposta& resp) {
  const auto cfg = fonte();
  if (!cfg) {
    responderErroTexto(resp, 500, "configuração não carregada");
    co_return;
  }
  std::string origens = "null";
  if (cfg->OrigensPermitidas) {
    origens = "[";
    for (const auto& o : *cfg->OrigensPermitidas) {
      if (origens.size() > 1) origens += ',';
      origens += textoJson(o);
    }
    origens += ']';
  }
  // The answer carries the pairing token: no cache may keep it.
  resp.definir("Cache-Control", "no-store");
  responderJSON(resp, 200,
                ObjetoJson{{"exigir_pareamento", cfg->ExigirPareamento ? "true" : "false"},
                           {"iniciar_com_windows", cfg->IniciarComWindows ? "true" : "false"},
                           {"origens_permitidas", std::move(origens)},
                           {"porta", textoJson(cfg->Porta)},
                           {"token_pareamento", textoJson(cfg->TokenPareamento)},
                           {"versao", textoJson(update::VersaoAgente)}});
}

}  // namespace

Handler handlerConfigDados(FonteConfig fonte) {
  return [fonte = std::move(fonte)](Requisicao& req, Resposta& resp) {
    return dados(fonte, req, resp);
  };
}

namespace {

boost::asio::awaitable<void> alterarAutostart(std::shared_ptr<const ContextoConfig> c,
                                              Requisicao& req, Resposta& resp) {
  RequisicaoAutostart corpo;
  if (auto r = decodificar(req.corpo, corpo); !r) {
    responderErro(resp, 400, "corpo da requisição inválido: {}",
                  motivoDecodificacao(req, r.error()));
    co_return;
  }
  const bool habilitar = corpo.habilitar;
  // The registration and the settings file are written to disk; off the I/O
  // threads. Captures by reference only: g++ 12 destroys the temporaries of a
  // co_await expression twice.
  const ContextoConfig& ctx = *c;
  auto feito = co_await executarBloqueante(ctx.pool, [&ctx, habilitar] {
    auto r = habilitar ? ctx.registro.Habilitar() : ctx.registro.Desabilitar();
    // The registration first, so the setting never claims one that failed. A
    // failed save changes nothing in the answer, and the registration stays.
    if (r) (void)ctx.alterarIniciarComWindows(habilitar);
    return r;
  });
  if (!feito) {
    responderErro(resp, 500, "falha ao alterar inicialização automática: {}", feito.error());
    co_return;
  }
  responderJSON(resp, 200, ObjetoJson{{"iniciar_com_windows", habilitar ? "true" : "false"}});
}

}  // namespace

Handler handlerConfigAutostart(ContextoConfig c) {
  return [c = std::make_shared<const ContextoConfig>(std::move(c))](
             Requisicao& req, Resposta& resp) { return alterarAutostart(c, req, resp); };
}

}  // namespace orvalis::server
