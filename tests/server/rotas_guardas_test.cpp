#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"
#include "server/executar.hpp"
#include "server/guardas.hpp"
#include "server/rotas.hpp"

namespace orvalis::server {
namespace {

using teste::executar;
using teste::requisicao;

// A handler that answers with its name, to show which route ran.
Handler nomeado(std::string nome) {
  return [nome](Requisicao& req, Resposta& resp) -> boost::asio::awaitable<void> {
    resp.status = 200;
    resp.corpo = nome;
    for (const auto& p : req.parametros) resp.corpo += ":" + p;
    co_return;
  };
}

TabelaRotas tabela() {
  TabelaRotas t;
  t.adicionar("GET", "/status", nomeado("status"));
  t.adicionar("GET", "/certificados", nomeado("lista"));
  t.adicionar("POST", "/certificados/a1", nomeado("carregar"), {.maximo = 12'582'912});
  t.adicionar("DELETE", "/certificados/a1/{id}", nomeado("descarregar"));
  t.adicionar("POST", "/assinar-hash", nomeado("assinar"), {.maximo = 1'048'576});
  t.adicionar("OPTIONS", "*", nomeado("options"));
  t.adicionar("GET", "/", nomeado("pagina"));
  t.adicionar("GET", "/config/dados", nomeado("dados"));
  t.adicionar("POST", "/config/autostart", nomeado("autostart"));
  return t;
}

TEST(Rotas, EscolhaDaRotaE405) {
  const TabelaRotas t = tabela();
  const Handler h = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  const struct {
    const char* metodo;
    const char* caminho;
    unsigned status;
    const char* corpo;
    const char* allow;  // "" when no Allow header
  } casos[] = {
      {"GET", "/status", 200, "status", ""},
      {"HEAD", "/status", 200, "status", ""},
      {"GET", "/", 200, "pagina", ""},
      {"DELETE", "/certificados/a1/abc123", 200, "descarregar:abc123", ""},
      {"DELETE", "/certificados/a1/a b", 200, "descarregar:a b", ""},
      {"OPTIONS", "/assinar-hash", 200, "options", ""},
      {"OPTIONS", "/nao/existe", 200, "options", ""},
      {"POST", "/status", 405, "Method Not Allowed\n", "GET, HEAD, OPTIONS"},
      {"GET", "/assinar-hash", 405, "Method Not Allowed\n", "OPTIONS, POST"},
      {"PUT", "/certificados/a1/x", 405, "Method Not Allowed\n", "DELETE, OPTIONS"},
      {"GET", "/nao/existe", 405, "Method Not Allowed\n", "OPTIONS"},
      {"GET", "/status/", 405, "Method Not Allowed\n", "OPTIONS"},
      {"GET", "/x/", 405, "Method Not Allowed\n", "OPTIONS"},
      {"DELETE", "/certificados/a1/", 405, "Method Not Allowed\n", "OPTIONS"},
      {"DELETE", "/certificados/a1/x/y", 405, "Method Not Allowed\n", "OPTIONS"},
      {"get", "/status", 405, "Method Not Allowed\n", "GET, HEAD, OPTIONS"},
  };
  for (const auto& c : casos) {
    const Resposta r = executar(h, requisicao(c.metodo, c.caminho));
    EXPECT_EQ(r.status, c.status) << c.metodo << " " << c.caminho;
    EXPECT_EQ(r.corpo, c.corpo) << c.metodo << " " << c.caminho;
    EXPECT_EQ(r.cabecalho("Allow"), c.allow) << c.metodo << " " << c.caminho;
    EXPECT_EQ(r.semCorpo, std::string_view(c.metodo) == "HEAD");
    if (c.status == 405) {
      EXPECT_EQ(r.cabecalho("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.cabecalho("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(t.limiteCorpo(requisicao("POST", "/assinar-hash")).maximo, 1'048'576u);
  EXPECT_EQ(t.limiteCorpo(requisicao("POST", "/certificados/a1")).maximo, 12'582'912u);
  EXPECT_EQ(t.limiteCorpo(requisicao("GET", "/status")).maximo, 0u);
  EXPECT_EQ(t.limiteCorpo(requisicao("PATCH", "/status")).maximo, 0u);
}

// A body the route's guards will refuse is never read: its limit is 0. The
// handler runs behind the same guard, which answers what it refuses.
TEST(Rotas, CorpoDeRequisicaoRecusadaPelasGuardasNaoEhLido) {
  TabelaRotas t;
  t.adicionar("POST", "/a", nomeado("a"), {.maximo = 100},
              [](const Requisicao& req, Resposta* resp) {
                if (req.cabecalho("X-Pairing-Token") == "certo") return true;
                if (resp != nullptr) responderTexto(*resp, 401, "recusada");
                return false;
              });
  EXPECT_EQ(t.limiteCorpo(requisicao("POST", "/a", {{"X-Pairing-Token", "certo"}})).maximo, 100u);
  EXPECT_EQ(t.limiteCorpo(requisicao("POST", "/a", {{"X-Pairing-Token", "errado"}})).maximo, 0u);
  EXPECT_EQ(t.limiteCorpo(requisicao("POST", "/a")).maximo, 0u);
  const Handler h = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  const Resposta aceita = executar(h, requisicao("POST", "/a", {{"X-Pairing-Token", "certo"}}));
  EXPECT_EQ(aceita.status, 200u);
  EXPECT_EQ(aceita.corpo, "a");
  const Resposta recusada = executar(h, requisicao("POST", "/a", {{"X-Pairing-Token", "errado"}}));
  EXPECT_EQ(recusada.status, 401u);
  EXPECT_EQ(recusada.corpo, "recusada\n");
}

TEST(Rotas, SegmentoComBarraEscapadaEhUmSoParametro) {
  const TabelaRotas t = tabela();
  const Handler h = [&t](Requisicao& req, Resposta& resp) { return t.atender(req, resp); };
  const struct {
    const char* metodo;
    const char* bruto;
    unsigned status;
    const char* corpo;
  } casos[] = {
      {"DELETE", "/certificados/a1/ab%2Fcd", 200, "descarregar:ab/cd"},
      {"DELETE", "/certificados/a1/ab%20cd", 200, "descarregar:ab cd"},
      {"DELETE", "/certificados/%61%31/x", 200, "descarregar:x"},
      {"GET", "/st%61tus", 200, "status"},
      {"DELETE", "/certificados/a1/%2", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : casos) {
    auto req = requisicao(c.metodo, "(decoded path not used)");
    req.caminhoBruto = c.bruto;
    const Resposta r = executar(h, std::move(req));
    EXPECT_EQ(r.status, c.status) << c.bruto;
    EXPECT_EQ(r.corpo, c.corpo) << c.bruto;
  }
}

std::shared_ptr<const config::Config> configuracao(auto&& ajustar) {
  config::Config c;
  c.Porta = "47100";
  c.PortaUI = "47101";
  c.OrigensPermitidas =
      std::vector<std::string>{"https://app.exemplo.com.br", "https://site.exemplo/"};
  c.ExigirPareamento = true;
  c.TokenPareamento = "abcdef0123456789abcdef0123456789abcdef0123456789";
  ajustar(c);
  return std::make_shared<const config::Config>(std::move(c));
}

FonteConfig fonteCom(std::shared_ptr<const config::Config> c) {
  return [c] { return c; };
}

TEST(Guardas, OrigensPermitidas) {
  const auto fonte = fonteCom(configuracao([](config::Config&) {}));
  const struct {
    const char* origem;
    bool permitida;
  } casos[] = {
      {"https://127.0.0.1:47100", true},
      {"https://localhost:47100", true},
      {"http://127.0.0.1:47101", true},
      {"http://localhost:47101", true},
      {"https://app.exemplo.com.br", true},
      {"http://127.0.0.1:47100", false},
      {"https://127.0.0.1:47101", false},
      {"https://127.0.0.1", false},
      {"https://[::1]:47100", false},
      {"https://LOCALHOST:47100", false},
      {"https://app.exemplo.com.br/", false},
      {"https://APP.exemplo.com.br", false},
      {"https://app.exemplo.com.br:443", false},
      {"https://site.exemplo", false},  // configured with a trailing slash
      {"", false},
      {"null", false},
  };
  for (const auto& c : casos) EXPECT_EQ(origemPermitida(c.origem, fonte), c.permitida) << c.origem;
  EXPECT_FALSE(origemPermitida("https://127.0.0.1:47100", [] { return nullptr; }));
  EXPECT_FALSE(origemPermitida(
      "https://app.exemplo.com.br",
      fonteCom(configuracao([](config::Config& c) { c.OrigensPermitidas.reset(); }))));
}

// A loopback origin is trusted only while the agent's own listener holds its
// port, and a "localhost" one only while no other program can answer for that
// name ([::1] at the port): otherwise pages served by that program are strangers.
TEST(Guardas, OrigemLocalSoComPortaPropria) {
  const auto fonte = fonteCom(configuracao([](config::Config&) {}));
  const struct {
    unsigned https, ui;
    bool httpsLocalhost, uiLocalhost;
    bool https127, httpsNome, ui127, uiNome;  // what is accepted
  } casos[] = {
      {0, 0, true, true, false, false, false, false},
      {47100, 47101, true, true, true, true, true, true},
      {47100, 0, true, true, true, true, false, false},
      {0, 47101, true, true, false, false, true, true},
      {5555, 5556, true, true, false, false, false, false},  // not the configured ports
      {47100, 47101, false, true, true, false, true, true},  // [::1]:47100 is another's
      {47100, 47101, true, false, true, true, true, false},  // [::1]:47101 is another's
  };
  for (const auto& c : casos) {
    PortasProprias p;
    p.https = c.https;
    p.ui = c.ui;
    p.httpsLocalhost = c.httpsLocalhost;
    p.uiLocalhost = c.uiLocalhost;
    SCOPED_TRACE(fmt::format("https={} ui={} localhost={}/{}", c.https, c.ui, c.httpsLocalhost,
                             c.uiLocalhost));
    EXPECT_EQ(origemPermitida("https://127.0.0.1:47100", fonte, &p), c.https127);
    EXPECT_EQ(origemPermitida("https://localhost:47100", fonte, &p), c.httpsNome);
    EXPECT_EQ(origemPermitida("http://127.0.0.1:47101", fonte, &p), c.ui127);
    EXPECT_EQ(origemPermitida("http://localhost:47101", fonte, &p), c.uiNome);
    EXPECT_TRUE(origemPermitida("https://app.exemplo.com.br", fonte, &p));
  }
}

struct CasoGuarda {
  const char* nome;
  std::string metodo;
  Cabecalhos cabecalhos;
  unsigned status;
  std::string corpo;
  bool cors;  // the four CORS headers present
};

void verificar(const Handler& h, const CasoGuarda& c) {
  SCOPED_TRACE(c.nome);
  const Resposta r = executar(h, teste::requisicao(c.metodo, "/certificados", c.cabecalhos));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.corpo, c.corpo);
  if (c.cors) {
    std::string_view origem;
    for (const auto& [k, v] : c.cabecalhos) {
      if (k == "Origin") {
        origem = v;
        break;
      }
    }
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), origem);
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Headers"), "Content-Type, X-Pairing-Token");
    EXPECT_EQ(r.cabecalho("Vary"), "Origin");
  } else {
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(r.cabecalho("Vary"), "");
  }
  if (c.status == 401 || c.status == 403) {
    EXPECT_EQ(r.cabecalho("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.cabecalho("X-Content-Type-Options"), "nosniff");
  }
}

// The API's guards in the order the routes have them.
Guarda api(const FonteConfig& fonte) {
  return emSequencia({guardaCORS(fonte), guardaPareamento(fonte)});
}

TEST(Guardas, CorsEPareamento) {
  const auto fonte = fonteCom(configuracao([](config::Config&) {}));
  const Guarda guarda = api(fonte);
  const Handler h = comGuarda(guarda, nomeado("lista"));
  const std::string token = "abcdef0123456789abcdef0123456789abcdef0123456789";
  const std::string recusa401 = "{\"erro\":\"token de pareamento ausente ou inválido\"}\n";
  const std::string recusa403 = "{\"erro\":\"origem não autorizada\"}\n";
  const CasoGuarda casos[] = {
      {"pre-flight permitido", "OPTIONS", {{"Origin", "https://localhost:47100"}}, 204, "", true},
      {"pre-flight estranho", "OPTIONS", {{"Origin", "https://mal.exemplo"}}, 204, "", false},
      {"pre-flight sem origem", "OPTIONS", {}, 204, "", false},
      {"origem estranha",
       "GET",
       {{"Origin", "https://mal.exemplo"}, {"X-Pairing-Token", token}},
       403,
       recusa403,
       false},
      {"sem token, origem permitida",
       "GET",
       {{"Origin", "https://127.0.0.1:47100"}},
       401,
       recusa401,
       true},
      {"token em maiúsculas",
       "GET",
       {{"Origin", "https://127.0.0.1:47100"},
        {"X-Pairing-Token", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"}},
       401,
       recusa401,
       true},
      {"token curto", "GET", {{"x-pairing-token", token.substr(1)}}, 401, recusa401, false},
      {"token certo",
       "GET",
       {{"Origin", "https://127.0.0.1:47100"}, {"x-pairing-token", token}},
       200,
       "lista",
       true},
      {"token certo sem origem", "GET", {{"X-PAIRING-TOKEN", token}}, 200, "lista", false},
      {"primeiro token vale",
       "GET",
       {{"X-Pairing-Token", "errado"}, {"X-Pairing-Token", token}},
       401,
       recusa401,
       false},
      {"primeira origem vale",
       "GET",
       {{"Origin", "https://mal.exemplo"},
        {"Origin", "https://127.0.0.1:47100"},
        {"X-Pairing-Token", token}},
       403,
       recusa403,
       false},
  };
  for (const auto& c : casos) {
    verificar(h, c);
    // The server's decision from the headers alone must agree with the guards.
    const Requisicao req = requisicao(c.metodo, "/certificados", c.cabecalhos);
    EXPECT_EQ(guarda(req, nullptr), c.status == 200) << c.nome;
  }

  const auto semPareamento =
      fonteCom(configuracao([](config::Config& c) { c.ExigirPareamento = false; }));
  verificar(comGuarda(api(semPareamento), nomeado("lista")),
            {"pareamento desligado", "GET", {{"X-Pairing-Token", "errado"}}, 200, "lista", false});

  const auto tokenVazio =
      fonteCom(configuracao([](config::Config& c) { c.TokenPareamento.clear(); }));
  verificar(comGuarda(guardaPareamento(tokenVazio), nomeado("lista")),
            {"token configurado vazio", "GET", {{"X-Pairing-Token", ""}}, 401, recusa401, false});

  const FonteConfig nada = [] { return nullptr; };
  verificar(comGuarda(api(nada), nomeado("lista")), {"sem configuração, com origem",
                                                     "GET",
                                                     {{"Origin", "https://127.0.0.1:47100"}},
                                                     403,
                                                     recusa403,
                                                     false});
  verificar(comGuarda(api(nada), nomeado("lista")),
            {"sem configuração, sem origem", "GET", {}, 200, "lista", false});
}

TEST(Guardas, CorsEcoaAOrigem) {
  const auto fonte = fonteCom(configuracao([](config::Config&) {}));
  const Resposta r =
      executar(comGuarda(guardaCORS(fonte), nomeado("status")),
               requisicao("GET", "/status", {{"Origin", "https://app.exemplo.com.br"}}));
  EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "https://app.exemplo.com.br");
  EXPECT_EQ(r.status, 200);
}

std::string_view semPortaParaTeste(std::string_view host) {
  return host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
}

TEST(Guardas, HostLocal) {
  const auto fonte =
      fonteCom(configuracao([](config::Config& c) { c.DominioAgente = "agente.local"; }));
  const Guarda guarda = guardaHostLocal(fonte);
  const Handler h = comGuarda(guarda, nomeado("ok"));
  const struct {
    const char* host;  // nullptr: no Host header
    bool aceito;
  } casos[] = {
      {"127.0.0.1:47100", true},
      {"127.0.0.1", true},
      {"localhost:47101", true},
      {"LocalHost", true},
      {"[::1]:47100", true},
      {"[::1]", true},
      {"agente.local:47100", true},
      {"AGENTE.LOCAL", true},
      {"mal.exemplo", false},
      {"mal.exemplo:47100", false},
      {"127.0.0.1.nip.io:47100", false},
      {"localhost.mal.exemplo", false},
      {"127.0.0.1:abc", false},
      {"[::1]x", false},
      {"[::1]:abc", false},
      {"[::1]:47100x", false},
      // An empty port is still a well-formed Host.
      {"127.0.0.1:", true},
      {"[::1]:", true},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : casos) {
    Cabecalhos cab;
    if (c.host != nullptr) cab.emplace_back("Host", c.host);
    const Resposta r = executar(h, requisicao("GET", "/config/dados", cab));
    EXPECT_EQ(r.status, c.aceito ? 200u : 421u) << (c.host ? c.host : "(none)");
    EXPECT_EQ(guarda(requisicao("POST", "/", cab), nullptr), c.aceito);
    if (!c.aceito) {
      EXPECT_EQ(r.corpo, "{\"erro\":\"host não autorizado\"}\n");
    }
  }
  // "localhost" passes only while the listener's flag says the name leads to it alone.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const Guarda guardaComFlag = guardaHostLocal(fonte, flag);
  const Handler comFlag = comGuarda(guardaComFlag, nomeado("ok"));
  for (const char* host : {"localhost:47101", "LOCALHOST", "127.0.0.1:47101", "[::1]:47101"}) {
    const bool nome = http::MesmoNome(semPortaParaTeste(host), "localhost");
    for (const bool levantada : {false, true}) {
      flag->store(levantada);
      const Requisicao req = requisicao("GET", "/config/dados", {{"Host", host}});
      const bool aceito = !nome || levantada;
      EXPECT_EQ(executar(comFlag, req).status, aceito ? 200u : 421u) << host << levantada;
      EXPECT_EQ(guardaComFlag(req, nullptr), aceito) << host << levantada;
    }
  }

  // Without a configured domain only the loopback names pass.
  const auto semDominio = fonteCom(configuracao([](config::Config&) {}));
  EXPECT_EQ(executar(comGuarda(guardaHostLocal(semDominio), nomeado("ok")),
                     requisicao("GET", "/", {{"Host", "agente.local"}}))
                .status,
            421u);
}

TEST(Guardas, CaminhoParaLogNaoQuebraLinhas) {
  EXPECT_EQ(caminhoParaLog("/status"), "/status");
  EXPECT_EQ(caminhoParaLog("/a\nINFO falso\r\x7f\x01"), "/a\\x0aINFO falso\\x0d\\x7f\\x01");
  EXPECT_EQ(caminhoParaLog("/certificados/ação"), "/certificados/ação");
}

}  // namespace
}  // namespace orvalis::server
