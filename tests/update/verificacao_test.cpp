#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/captura.hpp"
#include "comum/portas.hpp"
#include "comum/processo.hpp"
#include "fakes/winui_falso.hpp"
#include "update/ambiente_teste.hpp"
#include "update/verificacao.hpp"

namespace orvalis::teste {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class Verificacao : public AmbienteAtualizacao {
 protected:
  Verificacao() {
    contexto.urlManifesto = servidor.url(kCaminhoManifesto);
    contexto.opcoes = opcoes;
    contexto.configuracaoCarregada = [] { return true; };
  }

  std::vector<CaixaMostrada> caixasMostradas() { return ui.caixas(); }
  // Runs one check and returns what it logged.
  std::string verificar(bool pedida) {
    CapturaDeErroPadrao captura;
    update::VerificarAtualizacoes(pedida, ui, contexto);
    return captura.terminar();
  }

  update::Contexto contexto;
  WinuiFalso ui;
};

TEST_F(Verificacao, SemConfiguracaoNadaAcontece) {
  publicar("2.0.0", "novo");
  contexto.configuracaoCarregada = [] { return false; };
  EXPECT_EQ(verificar(true), "");
  EXPECT_TRUE(servidor.pedidos().empty());
  EXPECT_THAT(caixasMostradas(), IsEmpty());
}

TEST_F(Verificacao, ContextoPadraoDoAgente) {
  const update::Contexto c = update::contextoPadrao();
  EXPECT_EQ(c.urlManifesto, update::URLManifesto);
  EXPECT_EQ(c.versaoAtual, "1.0.0");
  EXPECT_TRUE(c.opcoes.arquivoCA.empty());
  EXPECT_EQ(c.opcoes.limite, std::chrono::seconds(20));
  ASSERT_TRUE(c.configuracaoCarregada);
  EXPECT_FALSE(c.configuracaoCarregada()) << "no settings were loaded in this process";
}

TEST_F(Verificacao, JaAtualizadoManualMostraAviso) {
  publicar("1.0.0", "novo");
  const std::string log = verificar(true);
  EXPECT_THAT(log, HasSubstr("[INFO] verificando atualizações do agente...\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] agente já está na versão mais recente (1.0.0)\n"));
  const auto c = caixasMostradas();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].titulo, "Assinador Orvalis");
  EXPECT_EQ(c[0].texto, "Você já está usando a versão mais recente do agente.");
  EXPECT_EQ(servidor.contar("/agente-novo"), 0u);
}

TEST_F(Verificacao, JaAtualizadoPeriodicaNaoMostraNada) {
  publicar("1.0.0", "novo");
  EXPECT_THAT(verificar(false), HasSubstr("agente já está na versão mais recente (1.0.0)"));
  EXPECT_THAT(caixasMostradas(), IsEmpty());
}

TEST_F(Verificacao, ServidorInalcancavel) {
  contexto.urlManifesto = "https://127.0.0.1:" + portaLivre() + kCaminhoManifesto;
  EXPECT_THAT(verificar(false),
              HasSubstr("[WARN] falha ao verificar atualizações: consultar servidor de "
                        "atualização: Get "));
  EXPECT_THAT(caixasMostradas(), IsEmpty());

  EXPECT_THAT(verificar(true), HasSubstr("[WARN] falha ao verificar atualizações: "));
  const auto c = caixasMostradas();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].titulo, "Assinador Orvalis");
  EXPECT_THAT(c[0].texto, StartsWith("Não foi possível verificar atualizações agora:\nconsultar "
                                     "servidor de atualização: Get "));
}

TEST_F(Verificacao, AtualizacaoAplicada) {
  publicar("2.0.0", "novo");
  const std::string log = verificar(false);
  EXPECT_THAT(log, HasSubstr("[INFO] nova versão disponível: 2.0.0 — aplicando\n"));
  EXPECT_THAT(log, HasSubstr("[INFO] atualização aplicada: versão 2.0.0 — reiniciando agente\n"));
  EXPECT_EQ(lerTudo(exe), "novo");
  EXPECT_THAT(caixasMostradas(), IsEmpty());
  std::lock_guard l(mu);
  EXPECT_EQ(encerramentos, 1);
}

// The executable's folder cannot be written: the box shows the file system's
// error, for a periodic check too.
#ifdef _WIN32
// Wine runs as the Unix user, whom no Windows access rule stops: a folder that
// does not exist refuses the new file instead, in the system's own words.
TEST_F(Verificacao, PastaSemEscritaMostraOErroMesmoNaPeriodica) {
  const std::string agente = pasta / "nao-existe/orvalis-agente.exe";
  processo.responderExecutavel(agente);
  publicar("2.0.0", "novo");

  const std::string log = verificar(false);
  const std::string erro = "open " + agente + ".new: ";
  EXPECT_THAT(log, HasSubstr("[ERROR] falha ao aplicar atualização: " + erro));
  const auto c = caixasMostradas();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].titulo, "Assinador Orvalis");
  EXPECT_THAT(
      c[0].texto,
      StartsWith("Havia uma atualização (2.0.0), mas não foi possível aplicá-la:\n" + erro));
  EXPECT_GT(c[0].texto.size(), c[0].texto.find(erro) + erro.size()) << "the system's reason";
}
#else
TEST_F(Verificacao, PastaSemEscritaMostraOErroMesmoNaPeriodica) {
  std::string pastaFechada;
  if (::geteuid() == 0) {
    pastaFechada = "/sys";  // refused even to root
  } else {
    pastaFechada = pasta / "fechada";
    std::filesystem::create_directory(pastaFechada);
    ::chmod(pastaFechada.c_str(), 0555);
  }
  const std::string agente = pastaFechada + "/orvalis-agente";
  processo.responderExecutavel(agente);
  publicar("2.0.0", "novo");

  const std::string log = verificar(false);
  const std::string erro = "open " + agente + ".new: permission denied";
  EXPECT_THAT(log, HasSubstr("[ERROR] falha ao aplicar atualização: " + erro + "\n"));
  const auto c = caixasMostradas();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].titulo, "Assinador Orvalis");
  EXPECT_EQ(c[0].texto, "Havia uma atualização (2.0.0), mas não foi possível aplicá-la:\n" + erro);
  if (::geteuid() != 0) ::chmod(pastaFechada.c_str(), 0755);
}
#endif

TEST_F(Verificacao, UmaDeCadaVez) {
  publicar("1.0.0", "novo");
  std::latch chegou(1);
  std::promise<void> soltar;
  std::shared_future<void> solto = soltar.get_future().share();
  // The first check's manifest request waits until the second check is over.
  antesDeResponder = [&](const PedidoRecebido&) {
    chegou.count_down();
    solto.wait();
  };

  CapturaDeErroPadrao captura;
  std::thread primeira([&] { update::VerificarAtualizacoes(true, ui, contexto); });
  chegou.wait();
  update::VerificarAtualizacoes(true, ui, contexto);
  EXPECT_THAT(caixasMostradas(), IsEmpty()) << "the second check shows nothing";
  soltar.set_value();
  primeira.join();
  const std::string log = captura.terminar();
  EXPECT_THAT(log, HasSubstr("[INFO] verificação de atualizações já em andamento; esta foi "
                             "ignorada\n"));
  EXPECT_EQ(servidor.contar(kCaminhoManifesto), 1u);
  EXPECT_EQ(caixasMostradas().size(), 1u);
}

TEST_F(Verificacao, PeriodicaRepeteEParaQuandoPedido) {
  publicar("1.0.0", "novo");
  CapturaDeErroPadrao captura;
  std::jthread periodica([&](std::stop_token parar) {
    update::VerificarAtualizacoesPeriodicamente(parar, ui, std::chrono::milliseconds(100),
                                                contexto);
  });
  ASSERT_TRUE(
      aguardar([&] { return servidor.contar(kCaminhoManifesto) >= 3; }, std::chrono::seconds(20)));
  const auto inicio = std::chrono::steady_clock::now();
  periodica.request_stop();
  periodica.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
  captura.terminar();
  EXPECT_THAT(caixasMostradas(), IsEmpty()) << "periodic checks of an up-to-date agent are silent";
}

TEST_F(Verificacao, PeriodicaNaoVerificaAoIniciar) {
  publicar("1.0.0", "novo");
  std::jthread periodica([&](std::stop_token parar) {
    update::VerificarAtualizacoesPeriodicamente(parar, ui, std::chrono::hours(6), contexto);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto inicio = std::chrono::steady_clock::now();
  periodica.request_stop();
  periodica.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(1));
  EXPECT_TRUE(servidor.pedidos().empty());
}

}  // namespace
}  // namespace orvalis::teste
