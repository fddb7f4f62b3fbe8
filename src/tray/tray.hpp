// The agent's presence on the desktop: the notification-area icon with its
// status line, certificate count and menu, the menu's commands, the
// certificate monitor and the periodic update check.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "config/config.hpp"
#include "core/erro.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/tray/tray.hpp"
#include "platform/winui/winui.hpp"

namespace orvalis::tray {

inline constexpr std::string_view kDica = "Assinador Orvalis — assinatura digital A1/A3";
inline constexpr std::chrono::seconds kIntervaloMonitor{30};

// The help pages, fixed when the agent is built.
extern const std::string_view URLSobre;
extern const std::string_view URLSiteDesenvolvedor;
extern const std::string_view URLComoUsar;

// What the tray needs of the running service. Thread-safe.
class ServicoAtivo {
 public:
  virtual ~ServicoAtivo() = default;
  // How many certificates the signing facade lists now, A3 and A1 alike.
  virtual core::Resultado<std::size_t> ContarCertificados() = 0;
};

// Builds and starts the service; returns without waiting for it to listen.
using IniciarServico = std::function<core::Resultado<std::shared_ptr<ServicoAtivo>>()>;
// Stops a service that IniciarServico returned; called at most once.
using PararServico = std::function<void(ServicoAtivo&)>;

// Everything the controller reaches outside itself; the defaults are the
// agent's own, tests replace them. The facilities are never null and outlive
// Executar.
struct Dependencias {
  // Called once, on the thread that runs Executar (the tray belongs to it).
  std::function<std::unique_ptr<platform::tray::Bandeja>()> criarBandeja;
  platform::winui::Api* ui = &platform::winui::DoSistema();
  platform::autostart::Api* autostart = &platform::autostart::DoSistema();
  // The settings record in force, and the switch saved under the store's lock.
  std::function<std::shared_ptr<const config::Config>()> atual = config::Atual;
  std::function<core::Resultado<void>(bool)> alterarIniciarComWindows =
      config::AlterarIniciarComWindows;
  std::function<void(const config::Config&)> abrirConfiguracoes;
  // One update check; `interativa` when the user asked from the menu.
  std::function<void(bool interativa)> verificarAtualizacoes;
  // Runs the periodic checks until stopped.
  std::function<void(std::stop_token)> verificarPeriodicamente;
  std::chrono::nanoseconds intervaloMonitor = kIntervaloMonitor;
  // The exit step's last act.
  std::function<void()> fecharLog;
};

Dependencias DependenciasPadrao();

// Runs the icon and its menu on the calling thread (the main thread) until
// the user picks "Sair" or the session ends; then the exit step: the stop
// callback when a service exists, "agente encerrado", the log closed.
// Returns after that, with every thread of its own ended.
void Executar(const std::string& pastaLogs, IniciarServico iniciar, PararServico parar,
              Dependencias deps = DependenciasPadrao());

}  // namespace orvalis::tray
