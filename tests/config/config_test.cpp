#include "config/config.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"
#include "comum/regex.hpp"
#include "comum/sistema.hpp"
#include "platform/base/pastas.hpp"

namespace orvalis::config {
namespace {

using teste::CasaRegex;
using teste::gravarTudo;
using teste::lerTudo;
using teste::permissoes;

const std::vector<std::string> kOrigensPadrao{ORVALIS_ORIGEM_APLICACAO, ORVALIS_ORIGEM_SITE};

class ConfigTest : public ::testing::Test {
 protected:
  teste::PastaTemporaria raiz;
  teste::VariavelDeAmbiente appData{"AppData", raiz.caminho()};
  const std::string pasta = raiz / "OrvalisAssinador";
  const std::string arquivo = pasta + "/config.json";

  void escreverArquivo(std::string_view texto) {
    std::filesystem::create_directories(pasta);
    gravarTudo(arquivo, texto);
  }

  Config carregar() {
    Armazem a;
    auto r = a.Carregar();
    EXPECT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(a.Atual(), *r);
    return **r;
  }
};

std::vector<std::string> chavesDoArquivo(const std::string& texto) {
  std::vector<std::string> chaves;
  std::istringstream s(texto);
  for (std::string linha; std::getline(s, linha);) {
    if (linha.starts_with("  \"")) chaves.push_back(linha.substr(3, linha.find('"', 3) - 3));
  }
  return chaves;
}

TEST_F(ConfigTest, SemArquivoUsaPadroesGeraTokenEGravaAsDezChaves) {
  const Config c = carregar();
  EXPECT_EQ(c.Porta, "47100");
  EXPECT_EQ(c.PortaUI, "47101");
  EXPECT_EQ(c.DominioAgente, "");
  EXPECT_EQ(c.OrigensPermitidas, kOrigensPadrao);
  EXPECT_TRUE(c.IniciarComWindows);
  EXPECT_TRUE(c.ExigirPareamento);
  EXPECT_THAT(c.TokenPareamento, CasaRegex("[0-9a-f]{48}"));
  EXPECT_EQ(c.NivelLog, "info");
  EXPECT_EQ(c.CertTLSPersonalizado, "");
  EXPECT_EQ(c.KeyTLSPersonalizado, "");

  const std::string texto = lerTudo(arquivo);
  EXPECT_EQ(texto,
            "{\n"
            "  \"porta\": \"47100\",\n"
            "  \"porta_ui\": \"47101\",\n"
            "  \"dominio_agente\": \"\",\n"
            "  \"origens_permitidas\": [\n"
            "    \"" ORVALIS_ORIGEM_APLICACAO
            "\",\n"
            "    \"" ORVALIS_ORIGEM_SITE
            "\"\n"
            "  ],\n"
            "  \"iniciar_com_windows\": true,\n"
            "  \"exigir_pareamento\": true,\n"
            "  \"token_pareamento\": \"" +
                c.TokenPareamento +
                "\",\n"
                "  \"nivel_log\": \"info\",\n"
                "  \"cert_tls_personalizado\": \"\",\n"
                "  \"key_tls_personalizado\": \"\"\n"
                "}");
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(pasta), 0700u);
  }
  EXPECT_EQ(permissoes(pasta + "/logs"), 0u) << "the logs folder is made only when asked for";
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(arquivo), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(arquivo + ".tmp"));
}

TEST_F(ConfigTest, DefaultOriginsAreBareHttpsHosts) {
  ASSERT_EQ(kOrigensPadrao.size(), 2u);
  for (const auto& o : kOrigensPadrao) EXPECT_THAT(o, CasaRegex("https://[a-z0-9.-]+"));
}

TEST_F(ConfigTest, ArquivoInvalidoEDescartadoPorInteiro) {
  // Each of these discards everything in the file, the stored token included.
  const char* casos[] = {
      "",
      "   \n",
      "{",
      R"({"porta": 47100, "token_pareamento": "guardado"})",
      R"({"token_pareamento": "guardado", "exigir_pareamento": "false"})",
      R"({"token_pareamento": "guardado"} {})",
      R"({"token_pareamento": "guardado"} x)",
      R"(["porta"])",
      R"("texto")",
      R"({"token_pareamento": "guardado", "origens_permitidas": ["a", 1]})",
      R"({"token_pareamento": "guardado", "porta": {"x": 1}})",
  };
  for (const char* texto : casos) {
    escreverArquivo(texto);
    const Config c = carregar();
    Config esperado = internal::padrao();
    esperado.TokenPareamento = c.TokenPareamento;
    EXPECT_EQ(c, esperado) << texto;
    EXPECT_NE(c.TokenPareamento, "guardado") << texto;
    EXPECT_THAT(c.TokenPareamento, CasaRegex("[0-9a-f]{48}")) << texto;
    EXPECT_EQ(lerTudo(arquivo), internal::codificar(c)) << texto;
  }
}

TEST_F(ConfigTest, CamposPresentesSobrepoemOsPadroes) {
  using V = std::vector<std::string>;
  const struct {
    const char* texto;
    void (*ajustar)(Config&);
    const char* trechoGravado;  // must appear in the rewritten file
  } casos[] = {
      {R"({"porta": "9000"})", [](Config& c) { c.Porta = "9000"; }, R"("porta": "9000",)"},
      {"null", [](Config&) {}, R"("porta": "47100",)"},
      {R"({"porta": "", "porta_ui": ""})", [](Config&) {}, R"("porta_ui": "47101",)"},
      {R"({"origens_permitidas": []})", [](Config& c) { c.OrigensPermitidas = V{}; },
       R"("origens_permitidas": [],)"},
      {R"({"origens_permitidas": null})", [](Config& c) { c.OrigensPermitidas.reset(); },
       R"("origens_permitidas": null,)"},
      {R"({"origens_permitidas": ["https://a.example"]})",
       [](Config& c) { c.OrigensPermitidas = V{"https://a.example"}; },
       "\"origens_permitidas\": [\n    \"https://a.example\"\n  ],"},
      {R"({"nivel_log": ""})", [](Config& c) { c.NivelLog = ""; }, R"("nivel_log": "",)"},
      {R"({"nivel_log": null, "dominio_agente": null})", [](Config&) {}, R"("nivel_log": "info",)"},
      {R"({"exigir_pareamento": false})", [](Config& c) { c.ExigirPareamento = false; },
       R"("exigir_pareamento": false,)"},
      {R"({"iniciar_com_windows": false})", [](Config& c) { c.IniciarComWindows = false; },
       R"("iniciar_com_windows": false,)"},
      {R"({"PORTA": "9001", "Porta_UI": "9002"})",
       [](Config& c) {
         c.Porta = "9001";
         c.PortaUI = "9002";
       },
       R"("porta_ui": "9002",)"},
      {R"({"desconhecida": [1, {"a": null}], "porta": "9003"})",
       [](Config& c) { c.Porta = "9003"; }, R"("porta": "9003",)"},
      {R"({"dominio_agente": "<a&b>"})", [](Config& c) { c.DominioAgente = "<a&b>"; },
       R"("dominio_agente": "\u003ca\u0026b\u003e",)"},
      {"\xEF\xBB\xBF{\"porta\": \"9004\"}", [](Config& c) { c.Porta = "9004"; },
       R"("porta": "9004",)"},
  };
  for (const auto& c : casos) {
    escreverArquivo(c.texto);
    const Config lido = carregar();
    Config esperado = internal::padrao();
    c.ajustar(esperado);
    esperado.TokenPareamento = lido.TokenPareamento;
    EXPECT_EQ(lido, esperado) << c.texto;
    const std::string gravado = lerTudo(arquivo);
    EXPECT_EQ(gravado, internal::codificar(lido)) << c.texto;
    EXPECT_NE(gravado.find(c.trechoGravado), std::string::npos) << c.texto << "\n" << gravado;
    EXPECT_EQ(chavesDoArquivo(gravado),
              (V{"porta", "porta_ui", "dominio_agente", "origens_permitidas", "iniciar_com_windows",
                 "exigir_pareamento", "token_pareamento", "nivel_log", "cert_tls_personalizado",
                 "key_tls_personalizado"}))
        << c.texto;
    EXPECT_EQ(gravado.find("desconhecida"), std::string::npos);
  }
}

TEST_F(ConfigTest, TokenGuardadoSobreviveAReinicios) {
  escreverArquivo(R"({"token_pareamento": "meu-token"})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(carregar().TokenPareamento, "meu-token");

  std::filesystem::remove(arquivo);
  const std::string gerado = carregar().TokenPareamento;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(carregar().TokenPareamento, gerado);
}

TEST_F(ConfigTest, TokensGeradosSaoDistintos) {
  auto a = internal::gerarToken();
  auto b = internal::gerarToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, CasaRegex("[0-9a-f]{48}"));
}

TEST_F(ConfigTest, PastaDeDadosImpossivelFazCarregarFalhar) {
  // A regular file where the data folder's parent should be.
  gravarTudo(raiz / "arquivo", "x");
  teste::VariavelDeAmbiente outra{"AppData", raiz / "arquivo"};
  Armazem a;
  auto r = a.Carregar();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(),
            "mkdir " + (raiz / "arquivo") + ": " +
                teste::motivo("not a directory", teste::kErroNomeDePastaInvalido));
  EXPECT_EQ(a.Atual(), nullptr);
}

TEST_F(ConfigTest, FalhaAoGravarERetornadaEORegistroFicaAtual) {
  // A folder in the temporary file's place makes the write fail even for root.
  std::filesystem::create_directories(arquivo + ".tmp");
  Armazem a;
  auto r = a.Carregar();
  ASSERT_FALSE(r.has_value());
  // Windows refuses to delete the folder that is in the way.
  EXPECT_EQ(r.error().mensagem(), "open " + teste::nativo(arquivo + ".tmp") + ": " +
                                      teste::motivo("is a directory", teste::kErroAcessoNegado));
  ASSERT_NE(a.Atual(), nullptr);
  EXPECT_EQ(a.Atual()->Porta, "47100");
  EXPECT_FALSE(std::filesystem::exists(arquivo));
}

TEST_F(ConfigTest, TemporarioAntigoComPermissoesLargasNaoVazaOToken) {
  std::filesystem::create_directories(pasta);
  gravarTudo(arquivo + ".tmp", "lixo de uma gravação interrompida");
  ::chmod((arquivo + ".tmp").c_str(), 0644);
  carregar();
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(arquivo), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(arquivo + ".tmp"));
}

// The temporary file is created, never opened through what is already in its
// place: a link planted there leaves its target alone.
TEST_F(ConfigTest, LinkNoLugarDoTemporarioNaoEhSeguido) {
  Armazem a;
  ASSERT_TRUE(a.Carregar());
  const std::string vitima = raiz / "vitima";
  gravarTudo(vitima, "arquivo de outra pessoa");
  ::chmod(vitima.c_str(), 0644);
  if (!teste::criarLigacaoSimbolica(vitima, arquivo + ".tmp")) {
    GTEST_SKIP() << "symbolic links need a privilege here";
  }

  Config c = *a.Atual();
  c.DominioAgente = "agente.local";
  ASSERT_TRUE(a.Salvar(c));
  EXPECT_EQ(lerTudo(vitima), "arquivo de outra pessoa");
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(vitima), 0644u);
  }
  EXPECT_FALSE(std::filesystem::is_symlink(arquivo));
  EXPECT_EQ(lerTudo(arquivo), internal::codificar(c));
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(arquivo), 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(arquivo + ".tmp")));
}

TEST_F(ConfigTest, SalvarTornaAtualEGrava) {
  Armazem a;
  EXPECT_EQ(a.Atual(), nullptr);
  ASSERT_TRUE(a.Carregar());
  Config c = *a.Atual();
  c.DominioAgente = "agente.local";
  ASSERT_TRUE(a.Salvar(c));
  EXPECT_EQ(a.Atual()->DominioAgente, "agente.local");
  EXPECT_EQ(lerTudo(arquivo), internal::codificar(c));
}

TEST_F(ConfigTest, AlterarIniciarComWindowsPublicaNovoRegistroEGrava) {
  Armazem a;
  EXPECT_FALSE(a.AlterarIniciarComWindows(false).has_value()) << "nothing loaded yet";
  ASSERT_TRUE(a.Carregar());
  const auto antes = a.Atual();
  ASSERT_TRUE(a.AlterarIniciarComWindows(false));
  EXPECT_TRUE(antes->IniciarComWindows) << "a snapshot already handed out never changes";
  EXPECT_FALSE(a.Atual()->IniciarComWindows);
  EXPECT_EQ(a.Atual()->TokenPareamento, antes->TokenPareamento);
  EXPECT_NE(lerTudo(arquivo).find("\"iniciar_com_windows\": false,"), std::string::npos);

  // Readers keep reading while writers flip the flag; every file written is whole.
  std::atomic<bool> parar{false};
  std::jthread leitor([&] {
    while (!parar) {
      auto c = a.Atual();
      ASSERT_EQ(c->Porta, "47100");
    }
  });
  std::vector<std::jthread> escritores;
  for (int t = 0; t < 2; ++t) {
    escritores.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.AlterarIniciarComWindows((i + t) % 2 == 0));
    });
  }
  escritores.clear();
  parar = true;
  leitor.join();
  EXPECT_EQ(lerTudo(arquivo), internal::codificar(*a.Atual()));
}

TEST(ConfigPastas, PastaDeDadosDoUsuario) {
  const struct {
    std::optional<std::string> appData, xdg, home;
    std::optional<std::string> esperado;  // nullopt: an error
  } casos[] = {
#ifdef _WIN32
      // Windows has %AppData% only.
      {"C:\\dados\\roaming", "/xdg", "/home/u", "C:\\dados\\roaming"},
      {"", "/xdg", "/home/u", std::nullopt},
      {std::nullopt, "/xdg", "/home/u", std::nullopt},
#else
      {"/dados/roaming", "/xdg", "/home/u", "/dados/roaming"},
      {"", "/xdg", "/home/u", "/xdg"},
      {std::nullopt, "/xdg", "/home/u", "/xdg"},
      {std::nullopt, "relativo", "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
#endif
  };
  for (const auto& c : casos) {
    teste::VariavelDeAmbiente a{"AppData", c.appData}, x{"XDG_CONFIG_HOME", c.xdg},
        h{"HOME", c.home};
    auto r = platform::pastaDadosUsuario();
    if (c.esperado) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.esperado);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(ConfigPastas, DirELogsDirCriamAsPastas) {
  teste::PastaTemporaria raiz;
  teste::VariavelDeAmbiente appData{"AppData", raiz.caminho() + "/a/b/"};
  auto logs = LogsDir();
  ASSERT_TRUE(logs.has_value()) << logs.error().mensagem();
  EXPECT_EQ(*logs, raiz / "a/b/OrvalisAssinador/logs");
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(*logs), 0700u);
  }
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(raiz.caminho() + "/a/b/OrvalisAssinador"), 0700u);
  }
  EXPECT_EQ(Dir().value(), raiz / "a/b/OrvalisAssinador");
}

}  // namespace
}  // namespace orvalis::config
