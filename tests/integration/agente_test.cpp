// The built executable, started as a user would start it, with its own data folder.
#include <filesystem>
#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"
#include "comum/portas.hpp"
#include "comum/processo.hpp"

namespace orvalis {
namespace {

using teste::aguardar;
using teste::gravarTudo;
using teste::lerTudo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One run of the agent over its own data folder.
struct Cenario {
  teste::PastaTemporaria raiz;
  std::string appData = raiz.caminho();
  std::string pasta() const { return appData + "/OrvalisAssinador"; }
  std::string log() const { return pasta() + "/logs/agente.log"; }

  // Free ports, so that runs in parallel never meet on the defaults.
  std::string porta = teste::portaLivre();
  std::string portaUI = teste::portaLivre();
  void configurar(const std::string& extra = "") {
    std::filesystem::create_directories(pasta());
    gravarTudo(pasta() + "/config.json",
               "{\"porta\": \"" + porta + "\", \"porta_ui\": \"" + portaUI + "\"" + extra + "}");
  }

  // The start-at-login entry goes under the temporary root too, never the user's.
  std::string entrada() const { return raiz / "xdg/autostart/OrvalisAssinador.desktop"; }

  // The login session's own folder, where the single-instance guard lives.
  std::string sessao() const {
    std::filesystem::create_directories(raiz / "run");
    return raiz / "run";
  }

  std::unique_ptr<teste::Processo> iniciar() {
    auto p = std::make_unique<teste::Processo>(
        ORVALIS_EXECUTAVEL, std::map<std::string, std::string>{{"AppData", appData},
                                                               {"XDG_CONFIG_HOME", raiz / "xdg"},
                                                               {"HOME", raiz / "home"},
                                                               {"XDG_RUNTIME_DIR", sessao()},
                                                               {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                               {"DISPLAY", ""},
                                                               {"WAYLAND_DISPLAY", ""}});
    EXPECT_TRUE(p->iniciou());
    return p;
  }
};

class AgenteTest : public ::testing::Test, public Cenario {};

TEST_F(AgenteTest, IniciaGravaALinhaDePartidaEEncerraComSinal) {
  for (int sinal : {SIGTERM, SIGINT}) {
    configurar();
    auto p = iniciar();
    ASSERT_TRUE(aguardar([&] {
      return lerTudo(log()).find("agente iniciando") != std::string::npos;
    })) << p->erroPadrao();
    EXPECT_TRUE(std::filesystem::exists(pasta() + "/config.json"));
    p->sinalizar(sinal);
    ASSERT_EQ(p->esperar(), 0) << p->erroPadrao();

    const std::string texto = lerTudo(log());
    const std::regex linha(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] agente iniciando — porta=)" + porta +
        R"( pareamento=true autostart=true\n)");
    EXPECT_TRUE(std::regex_search(texto, linha)) << texto;
    EXPECT_TRUE(texto.ends_with("[INFO] agente encerrado\n")) << texto;
    EXPECT_EQ(p->erroPadrao(), "");
    std::filesystem::remove(log());
  }
}

TEST_F(AgenteTest, LinhaDePartidaMostraAConfiguracao) {
  configurar(R"(, "exigir_pareamento": false, "iniciar_com_windows": false)");
  auto p = iniciar();
  ASSERT_TRUE(
      aguardar([&] { return lerTudo(log()).find("agente iniciando") != std::string::npos; }));
  p->sinalizar(SIGTERM);
  ASSERT_EQ(p->esperar(), 0);
  EXPECT_THAT(lerTudo(log()), HasSubstr("[INFO] agente iniciando — porta=" + porta +
                                        " pareamento=false autostart=false\n"));
}

TEST(Agente, RegistroDeInicioSegueAConfiguracaoNaPartida) {
  const std::string alheia = "[Desktop Entry]\nExec=/outro/programa\n";
  const std::string nova = "[Desktop Entry]\nType=Application\nName=Assinador Orvalis\nExec=\"" +
                           std::filesystem::canonical(ORVALIS_EXECUTAVEL).string() + "\"\n";
  const struct {
    const char* nome;
    bool iniciarComWindows;
    std::optional<std::string> antes;  // the entry's text; nullopt: none; "/": autostart is a file
    std::string depois;                // "" when there is none
  } casos[] = {
      {"ligado sem entrada: criada", true, std::nullopt, nova},
      {"desligado com entrada: removida", false, alheia, ""},
      {"ligado com entrada de outro programa: mantida", true, alheia, alheia},
      {"desligado sem entrada: nada", false, std::nullopt, ""},
      {"ligado com entrada oculta: substituída", true, alheia + "Hidden=true\n", nova},
      {"falha ao registrar: ignorada", true, "/", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Cenario t;
    t.configurar(std::string(", \"iniciar_com_windows\": ") +
                 (c.iniciarComWindows ? "true" : "false"));
    if (c.antes == "/") {
      std::filesystem::create_directories(t.raiz / "xdg");
      gravarTudo(t.raiz / "xdg/autostart", "x");
    } else if (c.antes) {
      std::filesystem::create_directories(t.raiz / "xdg/autostart");
      gravarTudo(t.entrada(), *c.antes);
    }

    auto p = t.iniciar();
    // The service is built after the registration step, on the same thread.
    ASSERT_TRUE(aguardar([&] {
      return lerTudo(t.log()).find("servidor local iniciado") != std::string::npos;
    })) << p->erroPadrao();
    EXPECT_EQ(lerTudo(t.entrada()), c.depois);
    p->sinalizar(SIGTERM);
    ASSERT_EQ(p->esperar(), 0) << p->erroPadrao();

    const std::string log = lerTudo(t.log());
    EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    // The setting is never brought in line with the registration.
    EXPECT_THAT(lerTudo(t.pasta() + "/config.json"),
                HasSubstr(std::string("\"iniciar_com_windows\": ") +
                          (c.iniciarComWindows ? "true" : "false")));
  }
}

TEST(Agente, FalhasDePartidaMostramAMensagemESaemComCodigo1) {
  const struct {
    const char* nome;
    std::function<void(Cenario&)> preparar;
    const char* mensagem;  // the box's text up to the cause
    std::string causa;     // a regular expression for the cause's text
  } casos[] = {
      {"pasta de dados impossível",
       [](Cenario& t) {
         gravarTudo(t.raiz / "arquivo", "x");
         t.appData = t.raiz / "arquivo";
       },
       "Não foi possível carregar a configuração do agente:\n", "mkdir .*: not a directory"},
      {"configuração que não pode ser gravada",
       [](Cenario& t) { std::filesystem::create_directories(t.pasta() + "/config.json.tmp"); },
       "Não foi possível carregar a configuração do agente:\n",
       "open .*config.json.tmp: is a directory"},
      {"pasta de logs impossível",
       [](Cenario& t) {
         std::filesystem::create_directories(t.pasta());
         gravarTudo(t.pasta() + "/logs", "x");
       },
       "Não foi possível preparar a pasta de logs:\n", "mkdir .*/logs: not a directory"},
      {"log que não abre", [](Cenario& t) { std::filesystem::create_directories(t.log()); },
       "Não foi possível iniciar o log do agente:\n", "open .*/agente.log: is a directory"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Cenario t;
    c.preparar(t);
    auto p = t.iniciar();
    ASSERT_EQ(p->esperar(), 1);
    const std::string erro = p->erroPadrao();
    const std::string prefixo = std::string("Assinador Orvalis: ") + c.mensagem;
    ASSERT_THAT(erro, StartsWith(prefixo));
    EXPECT_TRUE(std::regex_match(erro.substr(prefixo.size()), std::regex(c.causa + "\n"))) << erro;
    EXPECT_FALSE(std::filesystem::is_regular_file(t.log()));
  }
}

// The executable left by an update goes before the settings are read, so even
// a start that fails on them has removed it, saying so on standard error.
TEST(Agente, ExecutavelAntigoRemovidoAntesDaConfiguracao) {
  Cenario t;
  const std::string exe = t.raiz / "orvalis-assinador";
  std::filesystem::copy_file(ORVALIS_EXECUTAVEL, exe);
  gravarTudo(exe + ".old", "versão anterior");
  gravarTudo(t.raiz / "arquivo", "x");
  t.appData = t.raiz / "arquivo";  // the settings cannot be loaded
  teste::Processo p(exe, {{"AppData", t.appData}, {"XDG_RUNTIME_DIR", t.sessao()}});
  ASSERT_TRUE(p.iniciou());
  ASSERT_EQ(p.esperar(), 1);
  EXPECT_FALSE(std::filesystem::exists(exe + ".old"));
  const std::string erro = p.erroPadrao();
  ASSERT_GT(erro.size(), 20u) << erro;
  EXPECT_TRUE(
      std::regex_match(erro.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << erro;
  EXPECT_THAT(erro.substr(20),
              StartsWith("[INFO] executável antigo da atualização anterior removido: " + exe +
                         ".old\nAssinador Orvalis: Não foi possível carregar a configuração do "
                         "agente:\n"));
}

}  // namespace
}  // namespace orvalis
