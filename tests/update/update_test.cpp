#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/captura.hpp"
#include "comum/portas.hpp"
#include "comum/processo.hpp"
#include "comum/sistema.hpp"
#include "update/ambiente_teste.hpp"
#include "update/update.hpp"

namespace orvalis::teste {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

bool existe(const std::string& caminho) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(caminho, ec));
}

class Atualizacao : public AmbienteAtualizacao {};

TEST(AtualizacaoConstantes, VersaoEManifesto) {
  EXPECT_EQ(update::VersaoAgente, "1.0.0");
  EXPECT_THAT(std::string(update::URLManifesto), StartsWith("https://"));
  EXPECT_TRUE(update::URLManifesto.ends_with("/apps/assinador/versao.json"));
}

TEST_F(Atualizacao, MesmaVersaoNaoBaixaNada) {
  publicar("1.0.0", "novo");
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), update::VersaoAgente, opcoes);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(servidor.contar("/agente-novo"), 0u);
}

TEST_F(Atualizacao, VersaoVaziaOuAusenteNaoEhAtualizacao) {
  for (const char* corpo : {R"({"versao":""})", "{}", R"({"url_download":"https://x/y"})", "null",
                            R"({"versao":null})"}) {
    servir(kCaminhoManifesto, corpo);
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_TRUE(r) << corpo << ": " << r.error().mensagem();
    EXPECT_FALSE(r->has_value()) << corpo;
  }
}

TEST_F(Atualizacao, UrlVaziaNaoConsultaNada) {
  const auto r = update::Verificar("", "1.0.0", opcoes);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(servidor.pedidos().empty());
}

TEST_F(Atualizacao, ChavesSemDistinguirCaixaEPrimeiroValorApenas) {
  servir(kCaminhoManifesto,
         R"({"VERSAO":"2.0.0","Url_Download":"https://x/a","SHA256":"ab","Obrigatoria":true,)"
         R"("outra":1} e o que vier depois)");
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_TRUE(r) << r.error().mensagem();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Versao, "2.0.0");
  EXPECT_EQ((*r)->URLDownload, "https://x/a");
  EXPECT_EQ((*r)->SHA256, "ab");
  EXPECT_TRUE((*r)->Obrigatoria);
}

TEST_F(Atualizacao, VersaoMaisAntigaTambemEhAplicada) {
  publicar("0.9.0", "versão anterior");
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_TRUE(r) << r.error().mensagem();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Versao, "0.9.0");

  CapturaDeErroPadrao captura;
  const auto a = update::Aplicar(**r, opcoes);
  const std::string log = captura.terminar();
  ASSERT_TRUE(a) << a.error().mensagem();
  EXPECT_EQ(lerTudo(exe), "versão anterior");
  EXPECT_EQ(lerTudo(exe + ".old"), kAntigo);
  EXPECT_FALSE(existe(exe + ".new"));
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(exe), 0755u);
  }
  EXPECT_THAT(log, HasSubstr("[INFO] atualização aplicada: versão 0.9.0 — reiniciando agente\n"));
  const auto iniciados = processo.iniciados();
  std::lock_guard l(mu);
  ASSERT_EQ(iniciados.size(), 1u);
  EXPECT_EQ(iniciados[0].programa, exe);
  EXPECT_EQ(iniciados[0].pasta, pasta.caminho());
  ASSERT_EQ(iniciados[0].extras.size(), 1u);
  EXPECT_EQ(iniciados[0].extras[0].nome, "ORVALIS_SUCESSOR_DE");
  EXPECT_EQ(iniciados[0].extras[0].valor, std::to_string(::getpid()));
  EXPECT_EQ(encerramentos, 1);
}

TEST_F(Atualizacao, ManifestoInvalido) {
  for (const char* corpo :
       {R"({"versao":2})", R"({"obrigatoria":"sim"})", "{", "[1]", "", "<html>"}) {
    servir(kCaminhoManifesto, corpo);
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_FALSE(r) << corpo;
    EXPECT_THAT(r.error().mensagem(), StartsWith("resposta de versão inválida: ")) << corpo;
  }
}

TEST_F(Atualizacao, ManifestoComStatusDiferenteDe200) {
  for (unsigned status : {404u, 500u, 204u}) {
    responder(kCaminhoManifesto, {status, R"({"versao":"2.0.0"})", {}, 0});
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), fmt::format("servidor de atualização respondeu {}", status));
  }
}

TEST_F(Atualizacao, CorpoDeRespostaDiferenteDe200NaoEhLido) {
  // A body that would take until the time limit to arrive.
  responder(kCaminhoManifesto, {503, "indisponível", {}, 1'000'000});
  const auto inicio = std::chrono::steady_clock::now();
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "servidor de atualização respondeu 503");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
}

// Only the first value counts: a body that stalls after it is still a
// manifest, one that stalls inside it is not.
TEST_F(Atualizacao, ManifestoQueParaDeChegar) {
  opcoes.limite = std::chrono::seconds(1);
  responder(kCaminhoManifesto, {200, R"({"versao":"2.0.0"} )", {}, 1000});
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_TRUE(r) << r.error().mensagem();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Versao, "2.0.0");

  responder(kCaminhoManifesto, {200, R"({"versao":"2.0)", {}, 1000});
  const auto r2 = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().mensagem(), StartsWith("resposta de versão inválida: "));
  EXPECT_THAT(r2.error().mensagem(), HasSubstr("timed out"));
}

TEST_F(Atualizacao, ServidorInalcancavel) {
  const std::string url = "https://127.0.0.1:" + portaLivre() + kCaminhoManifesto;
  const auto r = update::Verificar(url, "1.0.0", opcoes);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(),
              StartsWith(fmt::format("consultar servidor de atualização: Get \"{}\": ", url)));
}

TEST_F(Atualizacao, SoConfiaNasRaizesDoSistemaSemAOpcaoDosTestes) {
  if (sobWine()) {
    GTEST_SKIP() << "Wine's Schannel accepts any server certificate when left to validate it";
  }
  publicar("2.0.0", "novo");
  update::Opcoes producao = opcoes;
  producao.arquivoCA.clear();
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", producao);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), StartsWith("consultar servidor de atualização: Get "));
  EXPECT_THAT(r.error().mensagem(), HasSubstr("certificate"));
}

TEST_F(Atualizacao, PedidoSemCabecalhosProprios) {
  publicar("1.0.0", "novo");
  ASSERT_TRUE(update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes));
  const auto pedidos = servidor.pedidos();
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].cabecalhos.count("user-agent"), 0u);
  for (const auto& [nome, valor] : pedidos[0].cabecalhos) {
    EXPECT_TRUE(nome == "host" || nome == "accept") << nome << ": " << valor;
  }
}

TEST_F(Atualizacao, RedirecionamentosSaoSeguidos) {
  publicar("2.0.0", "novo por outro caminho");
  responder("/antigo/versao.json", {302, "", {{"Location", kCaminhoManifesto}}, 0});
  const auto r = update::Verificar(servidor.url("/antigo/versao.json"), "1.0.0", opcoes);
  ASSERT_TRUE(r) << r.error().mensagem();
  ASSERT_TRUE(r->has_value());

  // The download too, through an absolute address.
  auto info = **r;
  responder("/baixar", {301, "", {{"Location", servidor.url("/agente-novo")}}, 0});
  info.URLDownload = servidor.url("/baixar");
  const auto a = update::Aplicar(info, opcoes);
  ASSERT_TRUE(a) << a.error().mensagem();
  EXPECT_EQ(lerTudo(exe), "novo por outro caminho");
}

TEST_F(Atualizacao, RedirecionamentosSemFim) {
  responder("/laco", {307, "", {{"Location", "/laco"}}, 0});
  const auto r = update::Verificar(servidor.url("/laco"), "1.0.0", opcoes);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), StartsWith("consultar servidor de atualização: Get "));
  EXPECT_THAT(r.error().mensagem(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(servidor.contar("/laco"), 11u);
}

TEST_F(Atualizacao, ProxyDeHttpsProxyEExcecaoDeNoProxy) {
  publicar("2.0.0", "novo");
  ProxyConnect proxy;
  {
    VariavelDeAmbiente p("HTTPS_PROXY", proxy.url());
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(proxy.destinos(),
              std::vector<std::string>{std::string(kHospedeiro) + ":" + servidor.porta()});
  }
  {
    VariavelDeAmbiente p("HTTPS_PROXY", proxy.url());
    VariavelDeAmbiente n("NO_PROXY", "example.com, " + std::string(kHospedeiro));
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(proxy.destinos().size(), 1u) << "NO_PROXY ignored";
  }
  {
    // The proxy of the other scheme is not used.
    VariavelDeAmbiente p("HTTP_PROXY", proxy.url());
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(proxy.destinos().size(), 1u) << "HTTP_PROXY used for https";
  }
  {
    // A proxy that is not there fails the request instead of being skipped.
    VariavelDeAmbiente p("HTTPS_PROXY", "http://127.0.0.1:" + portaLivre());
    const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().mensagem(), StartsWith("consultar servidor de atualização: "));
  }
}

// Every address of the chain is https: a manifest or a download led to plain
// HTTP, where anyone on the path could answer with a digest of their own,
// is refused before that address is asked anything, and nothing is applied.
TEST_F(Atualizacao, SoHttpsNoManifestoNoDownloadEEmCadaRedirecionamento) {
  const std::string novo = "executável de quem está no caminho";
  ServidorHttpSemTls atacante(
      {200, manifesto("2.0.0", servidor.url("/agente-novo"), sha256(novo)), {}, 0});
  const std::string http = atacante.url(kCaminhoManifesto);
  const std::string httpMaiusculo = "HTTP" + http.substr(4);
  const std::string https = servidor.url("/antigo");
  const std::string baixar = servidor.url("/baixar");
  struct Caso {
    std::string nome;
    std::function<core::Resultado<void>()> executar;
    std::string erro;
  };
  const auto verificar = [this](const std::string& url) {
    return [this, url]() -> core::Resultado<void> {
      const auto r = update::Verificar(url, "1.0.0", opcoes);
      if (!r) return std::unexpected(r.error());
      if (!r->has_value()) return {};
      return update::Aplicar(**r, opcoes);  // what the check drivers do next
    };
  };
  const auto aplicar = [this, &novo](const std::string& url) {
    return [this, url, &novo] {
      return update::Aplicar({"2.0.0", url, sha256(novo), false}, opcoes);
    };
  };
  const std::vector<Caso> casos = {
      {"manifesto redirecionado para http", verificar(https),
       fmt::format(R"(consultar servidor de atualização: Get "{}": redirecionamento para "{}" )"
                   R"(recusado: esquema "http", somente https é permitido)",
                   https, http)},
      {"manifesto em http", verificar(http),
       fmt::format(R"(consultar servidor de atualização: Get "{}": esquema "http" recusado: )"
                   R"(somente https é permitido)",
                   http)},
      {"url_download em http", verificar(servidor.url(kCaminhoManifesto)),
       fmt::format(R"(resposta de versão inválida: url_download "{}" recusada: esquema "http", )"
                   R"(somente https é permitido)",
                   atacante.url("/agente-novo"))},
      {"download em http", aplicar(atacante.url("/agente-novo")),
       fmt::format(R"(baixar atualização: Get "{}": esquema "http" recusado: somente https é )"
                   R"(permitido)",
                   atacante.url("/agente-novo"))},
      {"download em HTTP maiúsculo", aplicar(httpMaiusculo),
       fmt::format(R"(baixar atualização: Get "{}": esquema "HTTP" recusado: somente https é )"
                   R"(permitido)",
                   httpMaiusculo)},
      {"download redirecionado para http", aplicar(baixar),
       fmt::format(R"(baixar atualização: Get "{}": redirecionamento para "{}" recusado: )"
                   R"(esquema "http", somente https é permitido)",
                   baixar, http)},
  };
  servir("/agente-novo", novo);
  servir(kCaminhoManifesto, manifesto("2.0.0", atacante.url("/agente-novo"), sha256(novo)));
  responder("/antigo", {302, "", {{"Location", http}}, 0});
  responder("/baixar", {301, "", {{"Location", httpMaiusculo}}, 0});
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = c.executar();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), c.erro);
    EXPECT_EQ(lerTudo(exe), kAntigo);
    EXPECT_FALSE(existe(exe + ".new"));
    EXPECT_FALSE(existe(exe + ".old"));
  }
  EXPECT_EQ(atacante.pedidos(), 0u);
  std::lock_guard l(mu);
  EXPECT_TRUE(processo.iniciados().empty());
  EXPECT_EQ(encerramentos, 0);
}

// "<exe>.new" is created, never opened through what is already there: a link
// planted in its place leaves its target alone, whether the update succeeds
// or is refused after the download.
TEST_F(Atualizacao, LinkNoLugarDoNewNaoEhSeguido) {
  const std::string novo = "novo";
  publicar("2.0.0", novo);
  const std::string vitima = pasta / "vitima";
  struct Caso {
    std::string nome;
    std::string sha;
    bool aplica;
  };
  for (const Caso& c : {Caso{"resumo errado", std::string(64, '0'), false},
                        Caso{"atualização aplicada", sha256(novo), true}}) {
    SCOPED_TRACE(c.nome);
    gravarTudo(vitima, "arquivo de outra pessoa");
    ::chmod(vitima.c_str(), 0600);
    fs::remove(exe + ".new");
    if (!criarLigacaoSimbolica(vitima, exe + ".new")) {
      GTEST_SKIP() << "symbolic links need a privilege here";
    }
    const auto a = update::Aplicar({"2.0.0", servidor.url("/agente-novo"), c.sha, false}, opcoes);
    EXPECT_EQ(a.has_value(), c.aplica);
    EXPECT_EQ(lerTudo(vitima), "arquivo de outra pessoa");
    if (teste::kModosPosix) {
      EXPECT_EQ(permissoes(vitima), 0600u);
    }
    EXPECT_FALSE(fs::is_symlink(exe));
    EXPECT_EQ(lerTudo(exe), c.aplica ? novo : kAntigo);
    EXPECT_FALSE(existe(exe + ".new"));
  }
}

TEST_F(Atualizacao, Sha256VazioOuMaiusculoNaoConfere) {
  const std::string novo = "novo executável";
  const std::string certo = sha256(novo);
  std::string maiusculo = certo;
  for (char& c : maiusculo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& esperado : {std::string(), maiusculo, std::string(64, '0')}) {
    servir("/agente-novo", novo);
    const update::InfoRemota info{"2.0.0", servidor.url("/agente-novo"), esperado, false};
    const auto a = update::Aplicar(info, opcoes);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().mensagem(),
              fmt::format("sha256 da atualização não confere (esperado {}, obtido {}) — download "
                          "descartado por segurança",
                          esperado, certo));
    EXPECT_FALSE(existe(exe + ".new"));
    EXPECT_FALSE(existe(exe + ".old"));
    EXPECT_EQ(lerTudo(exe), kAntigo);
  }
  std::lock_guard l(mu);
  EXPECT_TRUE(processo.iniciados().empty());
  EXPECT_EQ(encerramentos, 0);
}

TEST_F(Atualizacao, BaixarComVerificacaoDireto) {
  const std::string novo(300'000, 'x');  // several pieces
  servir("/agente-novo", novo);
  const std::string destino = pasta / "destino";
  gravarTudo(destino, std::string(400'000, 'y'));  // emptied first
  ASSERT_TRUE(
      update::baixarComVerificacao(servidor.url("/agente-novo"), sha256(novo), destino, opcoes));
  EXPECT_EQ(lerTudo(destino), novo);
  if (teste::kModosPosix) {
    EXPECT_EQ(permissoes(destino), 0755u);
  }

  servir("/vazio", "");
  ASSERT_TRUE(update::baixarComVerificacao(servidor.url("/vazio"), sha256(""), destino, opcoes));
  EXPECT_EQ(lerTudo(destino), "");
}

TEST_F(Atualizacao, DownloadComStatus404) {
  servir(kCaminhoManifesto, manifesto("2.0.0", servidor.url("/sumiu"), sha256("x")));
  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_TRUE(r && r->has_value());
  const auto a = update::Aplicar(**r, opcoes);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().mensagem(), "download da atualização respondeu 404");
  EXPECT_FALSE(existe(exe + ".new"));
  EXPECT_EQ(lerTudo(exe), kAntigo);
}

TEST_F(Atualizacao, DownloadInalcancavel) {
  const std::string url = "https://127.0.0.1:" + portaLivre() + "/agente-novo";
  const auto a = update::Aplicar({"2.0.0", url, sha256("x"), false}, opcoes);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().mensagem(),
              StartsWith(fmt::format("baixar atualização: Get \"{}\": ", url)));
}

TEST_F(Atualizacao, CorpoAindaChegandoNoLimiteDeTempo) {
  opcoes.limite = std::chrono::seconds(1);
  responder("/agente-novo", {200, std::string(1000, 'z'), {}, 1'000'000});
  const auto inicio = std::chrono::steady_clock::now();
  const auto a =
      update::Aplicar({"2.0.0", servidor.url("/agente-novo"), sha256("x"), false}, opcoes);
  const auto duracao = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().mensagem(), StartsWith("gravar atualização baixada: "));
  EXPECT_THAT(a.error().mensagem(), HasSubstr("timed out"));
  EXPECT_GE(duracao, std::chrono::milliseconds(900));
  EXPECT_LT(duracao, std::chrono::seconds(5));
  EXPECT_FALSE(existe(exe + ".new"));
  EXPECT_EQ(lerTudo(exe), kAntigo);
}

TEST_F(Atualizacao, ExecutavelDesconhecido) {
  processo.responderExecutavel(
      std::unexpected(core::Erro("readlink /proc/self/exe: no such file or directory")));
  const auto a = update::Aplicar({"2.0.0", servidor.url("/agente-novo"), "", false}, opcoes);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().mensagem(),
            "localizar executável atual: readlink /proc/self/exe: no such file or directory");
  EXPECT_TRUE(servidor.pedidos().empty());
}

TEST_F(Atualizacao, PrimeiraRenomeacaoFalha) {
  const std::string ausente = pasta / "nao-existe";
  processo.responderExecutavel(ausente);
  publicar("2.0.0", "novo");
  const auto a =
      update::Aplicar({"2.0.0", servidor.url("/agente-novo"), sha256("novo"), false}, opcoes);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().mensagem(),
            fmt::format("mover executável atual para substituição: rename {} {}.old: {}", ausente,
                        ausente, motivo("no such file or directory", kErroArquivoNaoEncontrado)));
  EXPECT_FALSE(existe(ausente + ".new"));
}

TEST_F(Atualizacao, NovaVersaoQueNaoIniciaFicaNoLugar) {
  processo.iniciarDeVerdade();
  publicar("2.0.0", "isto não é um programa");
  const auto a = update::Aplicar(
      {"2.0.0", servidor.url("/agente-novo"), sha256("isto não é um programa"), false}, opcoes);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().mensagem(),
            fmt::format("iniciar nova versão do agente: fork/exec {}: {}", exe,
                        motivo("exec format error", kErroFormatoDeExecutavel)));
  EXPECT_EQ(lerTudo(exe), "isto não é um programa");
  EXPECT_EQ(lerTudo(exe + ".old"), kAntigo);
  std::lock_guard l(mu);
  EXPECT_EQ(encerramentos, 0);
}

TEST_F(Atualizacao, AplicarSobreOldDeOutraVez) {
  gravarTudo(exe + ".old", "de uma atualização anterior");
  publicar("2.0.0", "novo");
  ASSERT_TRUE(
      update::Aplicar({"2.0.0", servidor.url("/agente-novo"), sha256("novo"), false}, opcoes));
  EXPECT_EQ(lerTudo(exe + ".old"), kAntigo);
  EXPECT_EQ(lerTudo(exe), "novo");
}

TEST_F(Atualizacao, LimparArquivosOrfaos) {
  {
    CapturaDeErroPadrao captura;
    update::LimparArquivosOrfãos(opcoes);
    EXPECT_EQ(captura.terminar(), "") << "nothing to remove, nothing said";
  }
  gravarTudo(exe + ".old", "antigo");
  {
    CapturaDeErroPadrao captura;
    update::LimparArquivosOrfãos(opcoes);
    EXPECT_THAT(
        captura.terminar(),
        HasSubstr("[INFO] executável antigo da atualização anterior removido: " + exe + ".old\n"));
    EXPECT_FALSE(existe(exe + ".old"));
  }
  // A folder by that name cannot be removed as a file.
  fs::create_directory(exe + ".old");
  gravarTudo(exe + ".old/dentro", "x");
  {
    CapturaDeErroPadrao captura;
    update::LimparArquivosOrfãos(opcoes);
    EXPECT_THAT(captura.terminar(),
                HasSubstr("[WARN] não foi possível remover executável antigo da atualização "
                          "anterior: remove " +
                          exe + ".old: " + motivo("is a directory", kErroAcessoNegado) + "\n"));
  }
  {
    processo.responderExecutavel(std::unexpected(core::Erro("sem caminho")));
    CapturaDeErroPadrao captura;
    update::LimparArquivosOrfãos(opcoes);
    EXPECT_EQ(captura.terminar(), "");
  }
}

TEST(AtualizacaoPredecessor, DaVariavelDeAmbiente) {
  {
    VariavelDeAmbiente v("ORVALIS_SUCESSOR_DE", std::nullopt);
    EXPECT_EQ(update::PredecessorEmEncerramento(), std::nullopt);
  }
  {
    VariavelDeAmbiente v("ORVALIS_SUCESSOR_DE", "4321");
    EXPECT_EQ(update::PredecessorEmEncerramento(), 4321u);
  }
  for (const char* invalido : {"", "0", "-1", "12x", "abc", "99999999999"}) {
    VariavelDeAmbiente v("ORVALIS_SUCESSOR_DE", invalido);
    EXPECT_EQ(update::PredecessorEmEncerramento(), std::nullopt) << invalido;
  }
}

// The swap with a real program: the new executable starts in its folder, with
// no arguments, the test's environment plus the marker, and no stray descriptor.
TEST_F(Atualizacao, PontaAPontaComUmProgramaDeVerdade) {
  const std::string programa = lerTudo(ORVALIS_MARCADOR);
  ASSERT_FALSE(programa.empty());
  publicar("2.0.0", programa);
  processo.iniciarDeVerdade();
  VariavelDeAmbiente herdada("ORVALIS_TESTE_HERDADA", "sim");
#ifndef _WIN32
  // A descriptor that a careless library would leave open across exec.
  const int vazado = ::fcntl(STDERR_FILENO, F_DUPFD, 200);
  ASSERT_GE(vazado, 200);
#endif

  const auto r = update::Verificar(servidor.url(kCaminhoManifesto), "1.0.0", opcoes);
  ASSERT_TRUE(r && r->has_value());
  const auto a = update::Aplicar(**r, opcoes);
#ifndef _WIN32
  ::close(vazado);
#endif
  ASSERT_TRUE(a) << a.error().mensagem();

  const std::string marcador = pasta / "marcador.txt";
  ASSERT_TRUE(aguardar([&] { return existe(marcador); }, std::chrono::seconds(20)));
  const std::string m = lerTudo(marcador);
  EXPECT_THAT(m, HasSubstr("argc=1\n"));
  EXPECT_THAT(m, HasSubstr("pasta=" + pasta.caminho() + "\n"));
  EXPECT_THAT(m, HasSubstr("sucessor=" + std::to_string(::getpid()) + "\n"));
  EXPECT_THAT(m, HasSubstr("herdada=sim\n"));
#ifndef _WIN32
  EXPECT_THAT(m, Not(HasSubstr(std::to_string(vazado) + ",")));
#endif
  EXPECT_EQ(lerTudo(exe), programa);
  EXPECT_EQ(lerTudo(exe + ".old"), kAntigo);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(encerramentos, 1);
  }

  CapturaDeErroPadrao captura;
  update::LimparArquivosOrfãos(opcoes);
  EXPECT_THAT(
      captura.terminar(),
      HasSubstr("[INFO] executável antigo da atualização anterior removido: " + exe + ".old\n"));
  EXPECT_FALSE(existe(exe + ".old"));
}

// The whole path in a process of its own, which really ends: a program
// updates itself, its successor removes the ".old" file at start-up.
TEST_F(Atualizacao, PontaAPontaNumProcessoQueSeSubstitui) {
  const std::string programa = lerTudo(ORVALIS_APLICADOR);
  ASSERT_FALSE(programa.empty());
  gravarTudo(exe, programa);
  ::chmod(exe.c_str(), 0755);
  const std::string novo = programa + "\n# versão 2.0.0\n";
  publicar("2.0.0", novo);

  Processo p(exe, {{"ORVALIS_TESTE_CA", pki.arquivoCA},
                   {"ORVALIS_TESTE_MANIFESTO", servidor.url(kCaminhoManifesto)},
                   {"ORVALIS_SUCESSOR_DE", ""}});
  ASSERT_TRUE(p.iniciou());
  const auto codigo = p.esperar(std::chrono::seconds(60));
  ASSERT_EQ(codigo, 0) << p.erroPadrao();
  const std::string sucessor = pasta / "sucessor.txt";
  ASSERT_TRUE(aguardar([&] { return existe(sucessor); }, std::chrono::seconds(30)))
      << p.erroPadrao();
  const std::string primeiro = lerTudo(exe + ".primeiro");
  ASSERT_THAT(primeiro, StartsWith("pid="));
  EXPECT_EQ(lerTudo(sucessor), "predecessor=" + primeiro.substr(4));
  EXPECT_EQ(lerTudo(exe), novo);
  EXPECT_FALSE(existe(exe + ".old"));
  EXPECT_FALSE(existe(exe + ".new"));
  const std::string log = p.erroPadrao();
  EXPECT_THAT(log, HasSubstr("[INFO] atualização aplicada: versão 2.0.0 — reiniciando agente\n"));
#ifndef _WIN32
  // Started inheriting no handle, a Windows successor need not share this
  // standard error (Wine gives it the parent's).
  EXPECT_THAT(log, HasSubstr("[INFO] executável antigo da atualização anterior removido: " + exe +
                             ".old\n"));
#endif
}

}  // namespace
}  // namespace orvalis::teste
