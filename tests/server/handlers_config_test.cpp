#include "server/handlers_config.hpp"

#include <openssl/sha.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/captura.hpp"
#include "comum/pasta_temporaria.hpp"
#include "config/config.hpp"
#include "core/codificacao.hpp"
#include "fakes/autostart_falso.hpp"
#include "server/executar.hpp"
#include "server/handlers.hpp"
#include "server/pagina.hpp"

namespace orvalis::server {
namespace {

using teste::executar;
using teste::requisicao;
using ::testing::HasSubstr;

std::string corpoErro(std::string_view msg) { return "{\"erro\":" + textoJson(msg) + "}\n"; }

TEST(PaginaConfig, APaginaEmbutidaSemCache) {
  const Resposta r = executar(handlerPaginaConfig(), requisicao("GET", "/"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.cabecalho("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.corpo, paginaConfig());
  EXPECT_THAT(r.corpo, HasSubstr("<title>Assinador Orvalis — Configurações</title>"));
  for (const char* h : {"Cache-Control", "Expires", "ETag", "Last-Modified"}) {
    EXPECT_EQ(r.cabecalho(h), "") << h;
  }
}

// The CSP sources of every <tag>…</tag> block of the page, hashed here with OpenSSL: the
// build computes them with CMake, and a wrong one leaves the page without script or styles.
std::string hashesDosBlocos(std::string_view pagina, std::string_view tag) {
  const std::string abre = "<" + std::string(tag) + ">";
  const std::string fecha = "</" + std::string(tag) + ">";
  std::string fontes;
  for (auto i = pagina.find(abre); i != std::string_view::npos; i = pagina.find(abre, i)) {
    i += abre.size();
    const auto fim = pagina.find(fecha, i);
    if (fim == std::string_view::npos) break;
    const auto bloco = core::bytesDe(pagina.substr(i, fim - i));
    std::uint8_t resumo[SHA256_DIGEST_LENGTH];
    SHA256(bloco.data(), bloco.size(), resumo);
    if (!fontes.empty()) fontes += ' ';
    fontes += "'sha256-" + core::base64(resumo) + "'";
    i = fim;
  }
  return fontes;
}

TEST(PaginaConfig, RecusaMolduraEPermiteSoOsPropriosBlocos) {
  const Resposta r = executar(handlerPaginaConfig(), requisicao("GET", "/"));
  const std::string scripts = hashesDosBlocos(paginaConfig(), "script");
  const std::string estilos = hashesDosBlocos(paginaConfig(), "style");
  ASSERT_THAT(scripts, HasSubstr("'sha256-"));
  ASSERT_THAT(estilos, HasSubstr("'sha256-"));
  EXPECT_EQ(hashesScriptPagina(), scripts);
  EXPECT_EQ(hashesEstiloPagina(), estilos);
  EXPECT_EQ(r.cabecalho("Content-Security-Policy"),
            "default-src 'none'; script-src " + scripts + "; style-src " + estilos +
                "; img-src data:; connect-src 'self'; form-action 'none'; base-uri 'none'; "
                "frame-ancestors 'none'");
  EXPECT_EQ(r.cabecalho("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.cabecalho("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.cabecalho("Referrer-Policy"), "no-referrer");
}

TEST(ConfigDados, SeisMembrosEmOrdem) {
  const auto comOrigens = [](core::json::ListaTexto origens) {
    config::Config c;
    c.Porta = "47100";
    c.PortaUI = "47101";
    c.OrigensPermitidas = std::move(origens);
    c.IniciarComWindows = false;
    c.TokenPareamento = "ab12";
    return std::make_shared<const config::Config>(c);
  };
  const struct {
    const char* nome;
    std::shared_ptr<const config::Config> cfg;
    std::string origens;  // as JSON
  } casos[] = {
      {"duas origens", comOrigens(std::vector<std::string>{"https://a.b", "https://<c>&d"}),
       R"(["https://a.b","https://\u003cc\u003e\u0026d"])"},
      {"lista vazia", comOrigens(std::vector<std::string>{}), "[]"},
      {"sem lista", comOrigens(std::nullopt), "null"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::CapturaDeErroPadrao log;
    const Resposta r =
        executar(handlerConfigDados([&] { return c.cfg; }), requisicao("GET", "/config/dados"));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.cabecalho("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.cabecalho("Cache-Control"), "no-store");
    EXPECT_EQ(r.corpo, R"({"exigir_pareamento":true,"iniciar_com_windows":false,)"
                       R"("origens_permitidas":)" +
                           c.origens +
                           R"(,"porta":"47100","token_pareamento":"ab12",)"
                           R"("versao":"1.0.0"})"
                           "\n");
    EXPECT_EQ(log.terminar(), "");
  }
}

TEST(ConfigDados, SemConfiguracao) {
  teste::CapturaDeErroPadrao log;
  const Resposta r =
      executar(handlerConfigDados([] { return nullptr; }), requisicao("GET", "/config/dados"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.corpo, corpoErro("configuração não carregada"));
  EXPECT_THAT(log.terminar(), HasSubstr("[WARN] configuração não carregada\n"));
}

// A settings store of its own over a temporary data folder, a scripted
// registration, and the handler over both.
class ConfigAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(pastaDados);
    teste::gravarTudo(arquivo, R"({"porta_ui": "47101", "iniciar_com_windows": false})");
    ASSERT_TRUE(armazem.Carregar());
  }

  Resposta pedir(std::string corpo, teste::AutostartFalso& registro, server::Cabecalhos cab = {},
                 bool excedeu = false) {
    auto req = requisicao("POST", "/config/autostart", std::move(cab), std::move(corpo));
    req.corpoExcedeu = excedeu;
    const FonteConfig fonte = [this] { return armazem.Atual(); };
    // Mounted as the service mounts it.
    const Handler h = comGuarda(
        guardaOrigemConhecida(fonte),
        handlerConfigAutostart(
            {pool, registro, [this](bool v) { return armazem.AlterarIniciarComWindows(v); }}));
    return executar(h, std::move(req));
  }
  bool salvoNoArquivo() const {
    const std::string texto = teste::lerTudo(arquivo);
    EXPECT_EQ(texto, config::internal::codificar(*armazem.Atual()));
    return texto.find("\"iniciar_com_windows\": true,") != std::string::npos;
  }

  teste::PastaTemporaria raiz;
  teste::VariavelDeAmbiente appData{"AppData", raiz.caminho()};
  std::string pastaDados = raiz / "OrvalisAssinador";
  std::string arquivo = pastaDados + "/config.json";
  config::Armazem armazem;
  PoolBloqueante pool;
};

TEST_F(ConfigAutostartTest, CorposValidosMudamRegistroEDepoisAConfiguracao) {
  const struct {
    const char* nome;
    std::string corpo;
    bool registradoAntes;
    bool valor;
  } casos[] = {
      {"true", R"({"habilitar":true})", false, true},
      {"false", R"({"habilitar":false})", true, false},
      {"objeto vazio desabilita", "{}", true, false},
      {"null desabilita", "null", true, false},
      {"chave em outra caixa", R"({"HABILITAR":true})", false, true},
      {"só o primeiro valor conta", R"({"habilitar":true} {"habilitar":false} lixo)", false, true},
      {"membros desconhecidos ignorados", R"({"outro":[1],"habilitar":true})", false, true},
      {"já no estado pedido", R"({"habilitar":true})", true, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(armazem.AlterarIniciarComWindows(!c.valor));
    teste::AutostartFalso registro(c.registradoAntes);
    teste::CapturaDeErroPadrao log;
    const Resposta r = pedir(c.corpo, registro);
    EXPECT_EQ(log.terminar(), "") << "a success logs nothing here";
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.cabecalho("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.corpo,
              std::string("{\"iniciar_com_windows\":") + (c.valor ? "true" : "false") + "}\n");
    EXPECT_EQ(registro.registrado(), c.valor);
    EXPECT_EQ(registro.habilitacoes() + registro.desabilitacoes(), 1);
    EXPECT_EQ(armazem.Atual()->IniciarComWindows, c.valor);
    EXPECT_EQ(salvoNoArquivo(), c.valor);
  }
}

TEST_F(ConfigAutostartTest, FalhasNaoMudamAConfiguracao) {
  const struct {
    const char* nome;
    std::string corpo;
    bool excedeu;
    std::string falhaHabilitar, falhaDesabilitar;
    unsigned status;
    std::string erro;
    int chamadas;  // registration calls made
  } casos[] = {
      {"texto em vez de booleano", R"({"habilitar":"sim"})", false, "", "", 400,
       "corpo da requisição inválido: json: cannot unmarshal string into field \"habilitar\" of "
       "type bool",
       0},
      {"corpo vazio", "", false, "", "", 400, "corpo da requisição inválido: EOF", 0},
      {"malformado", R"({"habilitar":tr)", false, "", "", 400,
       "corpo da requisição inválido: unexpected EOF", 0},
      {"cortado pelo limite", R"({"habilitar":   )", true, "", "", 400,
       "corpo da requisição inválido: http: request body too large", 0},
      // Declared longer than the limit: not read at all.
      {"declarado além do limite", "", true, "", "", 400,
       "corpo da requisição inválido: http: request body too large", 0},
      {"habilitar falha", R"({"habilitar":true})", false,
       "abrir chave de inicialização automática: mkdir /x: not a directory", "", 500,
       "falha ao alterar inicialização automática: abrir chave de inicialização automática: "
       "mkdir /x: not a directory",
       1},
      {"desabilitar falha", "{}", false, "",
       "remover entrada de inicialização automática: unlink /x: is a directory", 500,
       "falha ao alterar inicialização automática: remover entrada de inicialização automática: "
       "unlink /x: is a directory",
       1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The setting starts opposite to the request, so any change would show.
    const bool pedido = c.corpo.find("true") != std::string::npos;
    ASSERT_TRUE(armazem.AlterarIniciarComWindows(!pedido));
    const std::string antes = teste::lerTudo(arquivo);
    teste::AutostartFalso registro(!pedido);
    if (!c.falhaHabilitar.empty()) registro.falharHabilitar(c.falhaHabilitar);
    if (!c.falhaDesabilitar.empty()) registro.falharDesabilitar(c.falhaDesabilitar);
    teste::CapturaDeErroPadrao log;
    const Resposta r = pedir(c.corpo, registro, {}, c.excedeu);
    const std::string linhas = log.terminar();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.corpo, corpoErro(c.erro));
    EXPECT_THAT(linhas, HasSubstr("[WARN] " + c.erro + "\n"));
    EXPECT_EQ(registro.habilitacoes() + registro.desabilitacoes(), c.chamadas);
    EXPECT_EQ(registro.registrado(), !pedido);
    EXPECT_EQ(armazem.Atual()->IniciarComWindows, !pedido);
    EXPECT_EQ(teste::lerTudo(arquivo), antes);
  }
}

TEST_F(ConfigAutostartTest, SalvarQueFalhaAindaResponde200) {
  // A folder where the temporary file must go makes every save fail.
  std::filesystem::create_directories(arquivo + ".tmp");
  const std::string antes = teste::lerTudo(arquivo);
  teste::AutostartFalso registro;
  teste::CapturaDeErroPadrao log;
  const Resposta r = pedir(R"({"habilitar":true})", registro);
  EXPECT_EQ(log.terminar(), "") << "nothing logged from this route";
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.corpo, "{\"iniciar_com_windows\":true}\n");
  EXPECT_TRUE(registro.registrado()) << "the registration is not undone";
  EXPECT_EQ(teste::lerTudo(arquivo), antes);
}

TEST(ConfigAutostart, SemConfiguracaoSoMudaORegistro) {
  PoolBloqueante pool;
  teste::AutostartFalso registro;
  int alteracoes = 0;
  const Handler h = handlerConfigAutostart({pool, registro, [&](bool) -> core::Resultado<void> {
                                              ++alteracoes;
                                              return core::falha("configuração não carregada");
                                            }});
  const Resposta r =
      executar(h, requisicao("POST", "/config/autostart", {}, R"({"habilitar":true})"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.corpo, "{\"iniciar_com_windows\":true}\n");
  EXPECT_TRUE(registro.registrado());
  EXPECT_LE(alteracoes, 1);
}

TEST_F(ConfigAutostartTest, OrigemDeOutroSiteERecusada) {
  const struct {
    std::string origem;  // "" sends no Origin header
    unsigned status;
  } casos[] = {
      {"", 200},
      {"http://127.0.0.1:47101", 200},
      {"http://localhost:47101", 200},
      {"https://127.0.0.1:47100", 200},
      {"https://evil.example", 403},
      {"null", 403},
      {"http://127.0.0.1:47100", 403},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.origem);
    ASSERT_TRUE(armazem.AlterarIniciarComWindows(false));
    teste::AutostartFalso registro;
    server::Cabecalhos cab;
    if (!c.origem.empty()) cab.emplace_back("Origin", c.origem);
    const Resposta r = pedir(R"({"habilitar":true})", registro, cab);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.cabecalho("Access-Control-Allow-Origin"), "") << "no CORS headers";
    EXPECT_EQ(registro.registrado(), c.status == 200);
    EXPECT_EQ(armazem.Atual()->IniciarComWindows, c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(r.corpo, "{\"erro\":\"origem não autorizada\"}\n");
      EXPECT_EQ(r.cabecalho("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace orvalis::server
