#include "app/inicializacao.hpp"

#include <csignal>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "platform/dialogo.hpp"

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
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);  // before any thread starts

  auto cfg = config::Carregar();
  if (!cfg) return falhaDePartida("Não foi possível carregar a configuração do agente:", cfg.error());

  auto logs = config::LogsDir();
  if (!logs) return falhaDePartida("Não foi possível preparar a pasta de logs:", logs.error());

  if (auto r = logger::Iniciar(*logs); !r) {
    return falhaDePartida("Não foi possível iniciar o log do agente:", r.error());
  }

  const config::Config& c = **cfg;
  logger::Info("agente iniciando — porta={} pareamento={} autostart={}", c.Porta,
               c.ExigirPareamento, c.IniciarComWindows);

  if (auto dados = config::Dir(); !dados) {
    logger::Error("falha ao localizar pasta de dados do agente: {}", dados.error());
    logger::Fechar();
    return 1;
  }

  int sinal = 0;
  sigwait(&sinais, &sinal);

  logger::Info("agente encerrado");
  logger::Fechar();
  return 0;
}

}  // namespace orvalis::app
