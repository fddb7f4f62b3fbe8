#include "server/montagem.hpp"

namespace orvalis::server {

namespace {

boost::asio::awaitable<void> vazio(Requisicao&, Resposta&) { co_return; }

}  // namespace

void montarRotas(TabelaRotas& t, Contexto& c, ContextoConfig config, const Portas& portas) {
  const FonteConfig& fonte = c.fonte;
  // The API's guards, judged from the headers before any body is read.
  const Admissao admiteAPI = [fonte, p = portas.get()](const Requisicao& req) {
    return admitidoPorCORS(req, fonte, p) && admitidoPorPareamento(req, fonte);
  };
  const Admissao admiteConfig = [fonte, p = portas.get()](const Requisicao& req) {
    return admitidoPorOrigemConhecida(req, fonte, p);
  };
  const auto api = [&](Handler h) {
    return comCORS(comPareamento(std::move(h), fonte), fonte, portas);
  };
  t.adicionar("GET", "/status", comCORS(handlerStatus(fonte), fonte, portas));
  t.adicionar("GET", "/certificados", api(handlerCertificados(c)));
  t.adicionar("POST", "/certificados/a1", api(handlerCarregarA1(c)), {.maximo = kLimiteCorpoA1},
              admiteAPI);
  t.adicionar("DELETE", "/certificados/a1/{id}", api(handlerDescarregarA1(c)));
  t.adicionar("POST", "/assinar-hash", api(handlerAssinarHash(c)),
              {.maximo = kLimiteCorpoAssinatura}, admiteAPI);
  t.adicionar("OPTIONS", "*", comCORS(&vazio, fonte, portas));
  t.adicionar("GET", "/", handlerPaginaConfig());
  t.adicionar("GET", "/config/dados", handlerConfigDados(fonte));
  // Not part of the API, but a page elsewhere must not switch it with a plain form.
  // Callers without a token reach it, so its small body takes nothing from the
  // budget the API's uploads need (they could make those 503), nor from one of
  // its own (they could make the switch 503): the connection limit bounds it.
  t.adicionar("POST", "/config/autostart",
              comOrigemConhecida(handlerConfigAutostart(std::move(config)), fonte, portas),
              {.maximo = kLimiteCorpoConfig, .pequeno = true}, admiteConfig);
}

Ouvinte montarOuvinte(const TabelaRotas& t, FonteConfig fonte, LocalhostProprio localhost) {
  const Handler tabela = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  auto limite = [&t, fonte, localhost](const Requisicao& req) -> LimiteCorpo {
    const LimiteCorpo l = t.limiteCorpo(req);
    return l.maximo > 0 && admitidoPorHost(req, fonte, localhost.get()) ? l : LimiteCorpo{};
  };
  return {logRequisicoes(comHostLocal(tabela, fonte, localhost)), std::move(limite)};
}

}  // namespace orvalis::server
