#include "app/inicializacao.hpp"

#include <csignal>

#include <memory>
#include <thread>

#include "autostart/autostart.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"
#include "platform/dialogo.hpp"
#include "platform/memoria.hpp"
#include "server/servico.hpp"
#include "update/update.hpp"

namespace orvalis::app {

namespace {

// SIGINT and SIGTERM are blocked in every thread and taken by sigwait on the
// main thread, so the exit step runs as ordinary code, not in a handler.
sigset_t sinaisDeTermino() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

int falhaDePartida(std::string_view frase, const core::Erro& e) {
  platform::mostrarMensagem(kTituloJanela, fmt::format("{}\n{}", frase, e));
  return 1;
}

}  // namespace

int Executar() {
  const sigset_t sinais = sinaisDeTermino();
  // Before any thread starts, and before OpenSSL allocates anything.
  if (!platform::ApagarMemoriaLiberadaPeloOpenSSL()) {
    logger::Warn("a memória liberada pelo OpenSSL não será apagada: alocação anterior à partida");
  }
  platform::DevolverBlocosGrandes();
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  // The log is not started yet: its lines go to standard error.
  update::LimparArquivosOrfãos();

  auto cfg = config::Carregar();
  if (!cfg)
    return falhaDePartida("Não foi possível carregar a configuração do agente:", cfg.error());

  auto logs = config::LogsDir();
  if (!logs) return falhaDePartida("Não foi possível preparar a pasta de logs:", logs.error());

  if (auto r = logger::Iniciar(*logs); !r) {
    return falhaDePartida("Não foi possível iniciar o log do agente:", r.error());
  }

  const config::Config& c = **cfg;
  logger::Info("agente iniciando — porta={} pareamento={} autostart={}", c.Porta,
               c.ExigirPareamento, c.IniciarComWindows);
  autostart::Alinhar(c.IniciarComWindows, autostart::DoSistema());

  auto dados = config::Dir();
  if (!dados) {
    logger::Error("falha ao localizar pasta de dados do agente: {}", dados.error());
    logger::Fechar();
    return 1;
  }

  // The start callback: build the service and run each listener on a thread
  // of its own; a listener that fails leaves the process running.
  std::unique_ptr<server::Servico> servico;
  std::jthread https, ui;
  if (auto s = server::Servico::Novo(c, *dados); !s) {
    logger::Error("falha ao iniciar servidor local: {}", s.error());
    platform::mostrarMensagem(
        kTituloJanela, fmt::format("Não foi possível iniciar o serviço local:\n{}", s.error()));
  } else {
    servico = std::move(*s);
    https = std::jthread([&servico, porta = c.Porta] {
      if (auto r = servico->Iniciar(porta); !r) {
        logger::Error("servidor local encerrou com erro: {}", r.error());
      }
    });
    ui = std::jthread([&servico, porta = c.PortaUI] {
      if (auto r = servico->IniciarUI(porta); !r) {
        logger::Error("interface local de configurações encerrou com erro: {}", r.error());
      }
    });
  }

  int sinal = 0;
  sigwait(&sinais, &sinal);

  // The exit step: the stop callback, the last line, the log closed.
  if (servico) {
    servico->Parar();
    https.join();
    ui.join();
    servico.reset();
  }
  logger::Info("agente encerrado");
  logger::Fechar();
  return 0;
}

}  // namespace orvalis::app
