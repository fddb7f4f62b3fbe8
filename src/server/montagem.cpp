#include "server/montagem.hpp"

namespace orvalis::server {

namespace {

boost::asio::awaitable<void> vazio(Requisicao&, Resposta&) { co_return; }

}  // namespace

void montarRotas(TabelaRotas& t, Contexto& c, ContextoConfig config, const Portas& portas) {
  const FonteConfig& fonte = c.fonte;
  const Guarda cors = guardaCORS(fonte, portas);
  const Guarda api = emSequencia({cors, guardaPareamento(fonte)});
  t.adicionar("GET", "/status", handlerStatus(fonte), {}, cors);
  t.adicionar("GET", "/certificados", handlerCertificados(c), {}, api);
  t.adicionar("POST", "/certificados/a1", handlerCarregarA1(c), {.maximo = kLimiteCorpoA1}, api);
  t.adicionar("DELETE", "/certificados/a1/{id}", handlerDescarregarA1(c), {}, api);
  t.adicionar("POST", "/assinar-hash", handlerAssinarHash(c), {.maximo = kLimiteCorpoAssinatura},
              api);
  t.adicionar("OPTIONS", "*", &vazio, {}, cors);
  t.adicionar("GET", "/", handlerPaginaConfig());
  t.adicionar("GET", "/config/dados", handlerConfigDados(fonte));
  // Not part of the API, but a page elsewhere must not switch it with a plain form.
  // Callers without a token reach it, so its small body takes nothing from the
  // budget the API's uploads need (they could make those 503), nor from one of
  // its own (they could make the switch 503): the connection limit bounds it.
  t.adicionar("POST", "/config/autostart", handlerConfigAutostart(std::move(config)),
              {.maximo = kLimiteCorpoConfig, .pequeno = true},
              guardaOrigemConhecida(fonte, portas));
}

Ouvinte montarOuvinte(const TabelaRotas& t, FonteConfig fonte, LocalhostProprio localhost) {
  const Handler tabela = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  const Guarda host = guardaHostLocal(std::move(fonte), std::move(localhost));
  auto limite = [&t, host](const Requisicao& req) -> http::LimiteCorpo {
    const http::LimiteCorpo l = t.limiteCorpo(req);
    return l.maximo > 0 && host(req, nullptr) ? l : http::LimiteCorpo{};
  };
  return {logRequisicoes(comGuarda(host, tabela)), std::move(limite)};
}

}  // namespace orvalis::server
