// The process's start-up sequence and its exit step.
#pragma once

#include <string_view>

#include "platform/dialogo.hpp"

namespace orvalis::app {

inline constexpr std::string_view kTituloJanela = platform::kTituloMensagens;

// Runs the agent until it is asked to end; returns the process's exit code.
int Executar();

}  // namespace orvalis::app
