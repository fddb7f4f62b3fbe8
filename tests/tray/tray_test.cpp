#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/captura.hpp"
#include "fakes/autostart_falso.hpp"
#include "fakes/tray_falso.hpp"
#include "fakes/winui_falso.hpp"
#include "tray/tray.hpp"

namespace orvalis::teste {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using namespace std::chrono_literals;

// A service whose certificate count a test sets.
class ServicoFalso : public tray::ServicoAtivo {
 public:
  core::Resultado<std::size_t> ContarCertificados() override {
    std::lock_guard l(mu);
    ++contagens;
    if (falhar) return core::falha("loja indisponível");
    return quantos;
  }
  std::mutex mu;
  std::size_t quantos = 0;  // guarded by mu
  bool falhar = false;      // guarded by mu
  int contagens = 0;        // guarded by mu
};

using Caixa = CaixaMostrada;

// Runs tray::Executar on a thread of the test (standing for the main
// thread) with the fake notification area, a fake registration and
// recorders for every outside effect.
class Bandeja : public ::testing::Test {
 protected:
  Bandeja() {
    cfg.Porta = "47100";
    cfg.PortaUI = "47101";
    cfg.IniciarComWindows = false;
    deps.criarBandeja = [this] {
      falsa = std::make_unique<BandejaFalsa>(semIcone);
      bandeja = falsa.get();
      criada.set_value();
      return std::make_unique<BandejaEmprestada>(*falsa);
    };
    deps.ui = &ui;
    deps.autostart = &registro;
    deps.atual = [this] {
      std::lock_guard l(mu);
      return std::make_shared<const config::Config>(cfg);
    };
    deps.alterarIniciarComWindows = [this](bool v) -> core::Resultado<void> {
      std::lock_guard l(mu);
      cfg.IniciarComWindows = v;
      ++salvamentos;
      return {};
    };
    deps.abrirConfiguracoes = [this](const config::Config& c) {
      std::lock_guard l(mu);
      configuracoesAbertas.push_back(c.Porta);
    };
    deps.verificarAtualizacoes = [this](bool interativa) {
      std::lock_guard l(mu);
      verificacoes.push_back(interativa);
    };
    deps.verificarPeriodicamente = [this](std::stop_token parar) {
      periodicaIniciada = true;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait(l, parar, [] { return false; });
      periodicaParada = true;
    };
    deps.fecharLog = [this] { logFechado = true; };
  }

  ~Bandeja() override {
    // A test that failed halfway leaves the tray running; the tray owns the fake.
    if (execucao.valid()) {
      if (bandeja != nullptr) bandeja->Sair();
      execucao.wait();
    }
  }

  // Starts the tray with a service (or the start's failure) and waits for the menu.
  void iniciar(bool falhaPartida = false) {
    iniciarServico = [this,
                      falhaPartida]() -> core::Resultado<std::shared_ptr<tray::ServicoAtivo>> {
      ++partidas;
      if (falhaPartida) return core::falha("carregar certificado TLS: arquivo inválido");
      return servico;
    };
    execucao = std::async(std::launch::async, [this] {
      tray::Executar(
          "/var/logs/agente", iniciarServico,
          [this](tray::ServicoAtivo& s) {
            EXPECT_EQ(&s, servico.get());
            ++paradas;
          },
          deps);
    });
    criada.get_future().wait();
    ASSERT_TRUE(bandeja->EsperarLacoLivre()) << "the click loop never started";
  }
  // "Sair" from the menu, and the tray's return.
  void sair() {
    ASSERT_TRUE(bandeja->Clicar({"Sair"}));
    ASSERT_EQ(execucao.wait_for(20s), std::future_status::ready);
  }
  std::string titulo(std::vector<std::string> caminho) { return bandeja->Item(caminho)->titulo; }
  bool clicar(std::vector<std::string> caminho) {
    if (!bandeja->Clicar(caminho)) return false;
    return bandeja->EsperarLacoLivre();
  }
  template <typename T>
  T ler(const T& campo) {
    std::lock_guard l(mu);
    return campo;
  }

  config::Config cfg;  // guarded by mu
  std::mutex mu;
  std::vector<std::string> configuracoesAbertas;  // guarded by mu
  std::vector<bool> verificacoes;                 // guarded by mu
  int salvamentos = 0;                            // guarded by mu
  std::optional<std::string> semIcone;
  std::atomic<bool> periodicaIniciada{false}, periodicaParada{false}, logFechado{false};
  std::atomic<int> partidas{0}, paradas{0};
  WinuiFalso ui;
  AutostartFalso registro;
  std::shared_ptr<ServicoFalso> servico = std::make_shared<ServicoFalso>();
  tray::IniciarServico iniciarServico;
  tray::Dependencias deps = tray::DependenciasPadrao();
  std::promise<void> criada;
  std::unique_ptr<BandejaFalsa> falsa;
  BandejaFalsa* bandeja = nullptr;
  std::future<void> execucao;
};

TEST_F(Bandeja, MenuComoConstruidoNaPartida) {
  cfg.IniciarComWindows = true;
  servico->quantos = 2;
  iniciar();
  EXPECT_EQ(bandeja->Dica(), "Assinador Orvalis — assinatura digital A1/A3");
  EXPECT_FALSE(bandeja->Icone().empty());

  struct Esperado {
    std::string titulo, dica;
    bool habilitado, caixa, marcado, separador, icone;
  };
  const std::vector<Esperado> tabela = {
      {"Status: ativo", "Situação atual do agente", false, false, false, false, true},
      {"Certificados detectados: 2", "Certificados A3/A1 disponíveis agora", false, false, false,
       false, true},
      {"", "", true, false, false, true, false},
      {"Abrir configurações", "Abre a janela de configurações do agente", true, false, false, false,
       true},
      {"Ver logs", "Abre a pasta com os arquivos de log do agente", true, false, false, false,
       true},
      {"Iniciar com o Windows", "Abre o agente automaticamente ao entrar no Windows", true, true,
       true, false, false},
      {"Verificar atualizações", "Consulta se há uma nova versão do agente", true, false, false,
       false, true},
      {"Ajuda", "Ajuda e suporte", true, false, false, false, true},
      {"", "", true, false, false, true, false},
      {"Sair", "Encerra o agente", true, false, false, false, true},
  };
  const auto menu = bandeja->Menu();
  ASSERT_EQ(menu.size(), tabela.size());
  for (std::size_t i = 0; i < tabela.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].titulo, tabela[i].titulo);
    EXPECT_EQ(menu[i].dica, tabela[i].dica);
    EXPECT_EQ(menu[i].habilitado, tabela[i].habilitado);
    EXPECT_EQ(menu[i].caixa, tabela[i].caixa);
    EXPECT_EQ(menu[i].marcado, tabela[i].marcado);
    EXPECT_EQ(menu[i].separador, tabela[i].separador);
    EXPECT_EQ(menu[i].temIcone, tabela[i].icone);
  }
  const auto& ajuda = menu[7].subitens;
  ASSERT_EQ(ajuda.size(), 3u);
  EXPECT_EQ(ajuda[0].titulo, "Sobre");
  EXPECT_EQ(ajuda[0].dica, "Informações sobre o Assinador Orvalis (abre no navegador)");
  EXPECT_EQ(ajuda[1].titulo, "Site do Desenvolvedor");
  EXPECT_EQ(ajuda[1].dica, "Abre o site do desenvolvedor no navegador");
  EXPECT_EQ(ajuda[2].titulo, "Como usar");
  EXPECT_EQ(ajuda[2].dica, "Guia de uso do Assinador Orvalis (abre no navegador)");
  for (const auto& s : ajuda) EXPECT_TRUE(s.temIcone && s.habilitado) << s.titulo;

  // The disabled lines take no click.
  EXPECT_FALSE(bandeja->Clicar({"Status: ativo"}));
  EXPECT_FALSE(bandeja->Clicar({"Certificados detectados: 2"}));
  for (int i = 0; i < 2000 && !periodicaIniciada; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(periodicaIniciada);
  sair();
}

TEST_F(Bandeja, SairParaOServicoUmaVezEFechaOLog) {
  iniciar();
  CapturaDeErroPadrao captura;
  sair();
  EXPECT_THAT(captura.terminar(), HasSubstr("[INFO] agente encerrado\n"));
  EXPECT_EQ(paradas, 1);
  EXPECT_TRUE(logFechado);
  EXPECT_TRUE(bandeja->SaidaExecutada());
  EXPECT_TRUE(periodicaParada) << "the periodic check outlived the tray";
}

TEST_F(Bandeja, FimDaSessaoTambemExecutaASaida) {
  iniciar();
  bandeja->EncerrarSessao();
  ASSERT_EQ(execucao.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(paradas, 1);
  EXPECT_TRUE(logFechado);
}

TEST_F(Bandeja, PartidaQueFalhaDeixaOMenuFuncionando) {
  CapturaDeErroPadrao captura;
  iniciar(/*falhaPartida=*/true);
  EXPECT_EQ(titulo({"Status: falha ao iniciar"}), "Status: falha ao iniciar");
  EXPECT_TRUE(bandeja->Item({"Certificados detectados: —"}).has_value());
  EXPECT_THAT(ui.caixas(), ElementsAre(Caixa{"Assinador Orvalis",
                                             "Não foi possível iniciar o serviço local:\n"
                                             "carregar certificado TLS: arquivo inválido"}));
  // The menu keeps working.
  ASSERT_TRUE(clicar({"Ajuda", "Sobre"}));
  EXPECT_THAT(ui.urls(), ElementsAre(std::string(tray::URLSobre)));
  sair();
  EXPECT_THAT(captura.terminar(),
              HasSubstr("[ERROR] falha ao iniciar servidor local: carregar certificado TLS: "
                        "arquivo inválido\n"));
  EXPECT_EQ(paradas, 0) << "no service, no stop callback";
  EXPECT_TRUE(bandeja->Item({"Certificados detectados: —"}).has_value());
}

TEST_F(Bandeja, ContagemAcompanhaOServicoAcadaIntervalo) {
  deps.intervaloMonitor = 20ms;
  iniciar();
  EXPECT_TRUE(bandeja->Item({"Certificados detectados: 0"}).has_value());
  {
    std::lock_guard l(servico->mu);
    servico->quantos = 1;
  }
  EXPECT_TRUE(bandeja->EsperarMenu(
      [](const auto& m) { return m[1].titulo == "Certificados detectados: 1"; }));
  {
    std::lock_guard l(servico->mu);
    servico->falhar = true;
  }
  EXPECT_TRUE(bandeja->EsperarMenu(
      [](const auto& m) { return m[1].titulo == "Certificados detectados: erro ao listar"; }));
  {
    std::lock_guard l(servico->mu);
    servico->falhar = false;
  }
  EXPECT_TRUE(bandeja->EsperarMenu(
      [](const auto& m) { return m[1].titulo == "Certificados detectados: 1"; }));
  sair();
}

TEST_F(Bandeja, PrimeiraContagemSoAposUmIntervalo) {
  iniciar();  // the default 30 s interval: only the ready step's count happens here
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(servico->mu);
  EXPECT_EQ(servico->contagens, 1);
}

TEST_F(Bandeja, ComandosDoMenu) {
  iniciar();
  ASSERT_TRUE(clicar({"Ver logs"}));
  ASSERT_TRUE(clicar({"Ajuda", "Sobre"}));
  ASSERT_TRUE(clicar({"Ajuda", "Site do Desenvolvedor"}));
  ASSERT_TRUE(clicar({"Ajuda", "Como usar"}));
  ASSERT_TRUE(clicar({"Abrir configurações"}));
  ASSERT_TRUE(clicar({"Verificar atualizações"}));
  EXPECT_THAT(ui.pastas(), ElementsAre("/var/logs/agente"));
  EXPECT_THAT(ui.urls(),
              ElementsAre(std::string(tray::URLSobre), std::string(tray::URLSiteDesenvolvedor),
                          std::string(tray::URLComoUsar)));
  EXPECT_EQ(tray::URLSobre, ORVALIS_ORIGEM_SITE "/assinador/sobre.php");
  EXPECT_EQ(tray::URLComoUsar, ORVALIS_ORIGEM_SITE "/assinador/como_usar.php");
  EXPECT_EQ(tray::URLSiteDesenvolvedor, ORVALIS_ORIGEM_DESENVOLVEDOR "/");
  EXPECT_THAT(ler(configuracoesAbertas), ElementsAre("47100"));
  // The check runs on a thread of its own.
  for (int i = 0; i < 200 && ler(verificacoes).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(ler(verificacoes), ElementsAre(true));
  EXPECT_THAT(ui.caixas(), IsEmpty());
  sair();
}

TEST_F(Bandeja, FalhaAoAbrirSoEscreveAviso) {
  ui.falharAberturas("exec: \"xdg-open\": executable file not found");
  iniciar();
  CapturaDeErroPadrao captura;
  ASSERT_TRUE(clicar({"Ver logs"}));
  ASSERT_TRUE(clicar({"Ajuda", "Como usar"}));
  const std::string log = captura.terminar();
  EXPECT_THAT(log, HasSubstr("[WARN] falha ao abrir pasta de logs: exec: \"xdg-open\": "
                             "executable file not found\n"));
  EXPECT_THAT(log, HasSubstr("[WARN] falha ao abrir \"" + std::string(tray::URLComoUsar) +
                             "\" no navegador: exec: \"xdg-open\": executable file not found\n"));
  EXPECT_THAT(ui.caixas(), IsEmpty());
  sair();
}

TEST_F(Bandeja, AlternarInicializacaoAutomatica) {
  iniciar();
  const std::vector<std::string> caixa = {"Iniciar com o Windows"};
  ASSERT_TRUE(clicar(caixa));
  EXPECT_TRUE(bandeja->Item(caixa)->marcado);
  EXPECT_TRUE(registro.registrado());
  EXPECT_TRUE(ler(cfg).IniciarComWindows);
  ASSERT_TRUE(clicar(caixa));
  EXPECT_FALSE(bandeja->Item(caixa)->marcado);
  EXPECT_FALSE(registro.registrado());
  EXPECT_FALSE(ler(cfg).IniciarComWindows);
  EXPECT_EQ(ler(salvamentos), 2) << "each successful switch saves once";
  sair();
}

TEST_F(Bandeja, RegistroRecusadoNaoMudaNada) {
  iniciar();
  registro.falharHabilitar("acesso negado");
  CapturaDeErroPadrao captura;
  ASSERT_TRUE(clicar({"Iniciar com o Windows"}));
  EXPECT_THAT(captura.terminar(),
              HasSubstr("[ERROR] falha ao alternar inicialização automática: acesso negado\n"));
  EXPECT_THAT(ui.caixas(),
              ElementsAre(Caixa{"Assinador Orvalis",
                                "Não foi possível alterar a inicialização automática:\n"
                                "acesso negado"}));
  EXPECT_FALSE(bandeja->Item({"Iniciar com o Windows"})->marcado);
  EXPECT_FALSE(ler(cfg).IniciarComWindows);
  EXPECT_EQ(ler(salvamentos), 0);
  sair();
}

TEST_F(Bandeja, TicarSegueORegistroNaoAMarca) {
  // The page switched it on after the menu was built: the tick is stale, and
  // the next click acts on the setting.
  iniciar();
  {
    std::lock_guard l(mu);
    cfg.IniciarComWindows = true;
  }
  ASSERT_TRUE(clicar({"Iniciar com o Windows"}));
  EXPECT_EQ(registro.desabilitacoes(), 1);
  EXPECT_FALSE(bandeja->Item({"Iniciar com o Windows"})->marcado);
  EXPECT_FALSE(ler(cfg).IniciarComWindows);
  sair();
}

TEST_F(Bandeja, SemIconeEscreveUmaLinha) {
  semIcone = "sem barramento de sessão D-Bus";
  CapturaDeErroPadrao captura;
  iniciar();
  sair();
  EXPECT_THAT(captura.terminar(),
              HasSubstr("[INFO] agente em execução sem ícone na bandeja do sistema (sem barramento "
                        "de sessão D-Bus); encerre-o com SIGTERM\n"));
}

TEST_F(Bandeja, SessaoEncerradaDuranteAPartidaParaOServicoDepois) {
  // The session ends while the start callback is still building the service.
  std::promise<void> liberar;
  auto liberada = liberar.get_future().share();
  std::promise<void> naPartida;
  iniciarServico = nullptr;
  execucao = std::async(std::launch::async, [&, this] {
    tray::Executar(
        "/logs",
        [&]() -> core::Resultado<std::shared_ptr<tray::ServicoAtivo>> {
          naPartida.set_value();
          liberada.wait();
          return servico;
        },
        [this](tray::ServicoAtivo&) { ++paradas; }, deps);
  });
  criada.get_future().wait();
  naPartida.get_future().wait();
  CapturaDeErroPadrao captura;
  bandeja->EncerrarSessao();
  // The exit step waits for the service being built, then stops it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(paradas, 0);
  liberar.set_value();
  ASSERT_EQ(execucao.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(paradas, 1) << "a service started as the session ended must still be stopped";
  // Nothing of the start is written after the last line.
  const std::string log = captura.terminar();
  EXPECT_TRUE(log.ends_with("[INFO] agente encerrado\n")) << log;
}

}  // namespace
}  // namespace orvalis::teste
