#include "app/inicializacao.hpp"

#include <memory>
#include <thread>

#include "app/aviso_terminal.hpp"
#include "app/partida.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/base/memoria.hpp"
#include "platform/singleinstance/singleinstance.hpp"
#include "platform/winui/winui.hpp"
#include "server/servico.hpp"
#include "tray/tray.hpp"
#include "update/update.hpp"

namespace orvalis::app {

namespace {

int falhaDePartida(std::string_view frase, const core::Erro& e) {
  platform::winui::DoSistema().MostrarMensagem(kTituloJanela, fmt::format("{}\n{}", frase, e));
  return 1;
}

// The running service as the tray sees it, with the thread of each listener.
class ServicoDoAgente final : public tray::ServicoAtivo {
 public:
  ServicoDoAgente(std::unique_ptr<server::Servico> s, std::string arquivoLog)
      : servico_(std::move(s)), aviso_(std::move(arquivoLog)) {}
  ~ServicoDoAgente() override { Parar(); }

  // A listener that fails (its port taken) leaves the process running.
  void Iniciar(const config::Config& c) {
    https_ = std::jthread([this, porta = c.Porta] {
      auto r = servico_->Iniciar(porta, [this](unsigned short p) { aviso_.Escutando(true, p); });
      if (!r) {
        logger::Error("servidor local encerrou com erro: {}", r.error());
        aviso_.Falhou(true, r.error());
      }
    });
    ui_ = std::jthread([this, porta = c.PortaUI] {
      auto r = servico_->IniciarUI(porta, [this](unsigned short p) { aviso_.Escutando(false, p); });
      if (!r) {
        logger::Error("interface local de configurações encerrou com erro: {}", r.error());
        aviso_.Falhou(false, r.error());
      }
    });
  }

  core::Resultado<std::size_t> ContarCertificados() override {
    auto lista = TRY(servico_->Gerenciador().Listar());
    return lista.size();
  }

  // Both listeners within one deadline, then the A1 store.
  void Parar() {
    if (parado_) return;
    parado_ = true;
    servico_->Parar();
    if (https_.joinable()) https_.join();
    if (ui_.joinable()) ui_.join();
  }

 private:
  std::unique_ptr<server::Servico> servico_;
  AvisoNoTerminal aviso_;
  std::jthread https_, ui_;
  bool parado_ = false;  // the stop callback runs once, on the exit step's thread
};

}  // namespace

int Executar(const Ajustes& ajustes) {
  // The desktop's loop, and GTK on Linux, live on this thread.
  platform::winui::RegistrarLinhaPrincipal();
  // Before any thread starts, and before OpenSSL allocates anything.
  if (!platform::ApagarMemoriaLiberadaPeloOpenSSL()) {
    logger::Warn("a memória liberada pelo OpenSSL não será apagada: alocação anterior à partida");
  }
  if (!platform::DispensarLimpezaDoOpenSSLNaSaida()) {
    logger::Warn("não foi possível iniciar o OpenSSL sem sua limpeza na saída");
  }
  platform::DevolverBlocosGrandes();
  if (!platform::ImpedirDespejoDeMemoria()) {
    logger::Warn("não foi possível impedir despejos de memória (core dumps) do agente");
  }

  if (!GarantirInstanciaUnica(update::PredecessorEmEncerramento(),
                              platform::singleinstance::DoSistema())) {
    platform::winui::DoSistema().MostrarMensagem(
        kTituloJanela,
        "O Assinador Orvalis já está em execução — veja o ícone na bandeja do sistema (perto do "
        "relógio).");
    return 0;
  }

  // The log is not started yet: its lines go to standard error.
  update::LimparArquivosOrfãos();

  auto cfg = config::Carregar();
  if (!cfg) {
    return falhaDePartida("Não foi possível carregar a configuração do agente:", cfg.error());
  }

  auto logs = config::LogsDir();
  if (!logs) return falhaDePartida("Não foi possível preparar a pasta de logs:", logs.error());

  if (auto r = logger::Iniciar(*logs); !r) {
    return falhaDePartida("Não foi possível iniciar o log do agente:", r.error());
  }

  const config::Config& c = **cfg;
  logger::Info("agente iniciando — porta={} pareamento={} autostart={}", c.Porta,
               c.ExigirPareamento, c.IniciarComWindows);
  AlinharInicioAutomatico(c.IniciarComWindows, platform::autostart::DoSistema());

  auto dados = config::Dir();
  if (!dados) {
    logger::Error("falha ao localizar pasta de dados do agente: {}", dados.error());
    logger::Fechar();
    return 1;
  }

  auto iniciar = [&c, pasta = *dados, arquivoLog = *logs + "/agente.log"]()
      -> core::Resultado<std::shared_ptr<tray::ServicoAtivo>> {
    auto s = TRY(server::Servico::Novo(c, pasta));
    auto servico = std::make_shared<ServicoDoAgente>(std::move(s), arquivoLog);
    servico->Iniciar(c);
    return servico;
  };
  auto parar = [](tray::ServicoAtivo& s) { static_cast<ServicoDoAgente&>(s).Parar(); };
  tray::Dependencias deps = tray::DependenciasPadrao();
  if (ajustes.atualizacao) {
    deps.verificarAtualizacoes = [ui = deps.ui, ctx = *ajustes.atualizacao](bool interativa) {
      update::VerificarAtualizacoes(interativa, *ui, ctx);
    };
    deps.verificarPeriodicamente = [ui = deps.ui, ctx = *ajustes.atualizacao](std::stop_token p) {
      update::VerificarAtualizacoesPeriodicamente(p, *ui, update::kIntervaloVerificacao, ctx);
    };
  }
  if (ajustes.intervaloMonitor) deps.intervaloMonitor = *ajustes.intervaloMonitor;
  tray::Executar(*logs, iniciar, parar, std::move(deps));
  return 0;
}

}  // namespace orvalis::app
