// The process's start-up sequence and its exit step.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/winui/winui.hpp"
#include "update/verificacao.hpp"

namespace orvalis::app {

inline constexpr std::string_view kTituloJanela = platform::winui::kTituloMensagens;

// What a test build of the agent changes; the agent itself passes nothing.
struct Ajustes {
  std::optional<update::Contexto> atualizacao;  // the manifest and its roots
  std::optional<std::chrono::nanoseconds> intervaloMonitor;
};

// Runs the agent until it is asked to end; returns the process's exit code.
int Executar(const Ajustes& ajustes = {});

}  // namespace orvalis::app
