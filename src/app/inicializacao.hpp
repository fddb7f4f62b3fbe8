// The process's start-up sequence and its exit step.
#pragma once

namespace orvalis::app {

inline constexpr const char* kTituloJanela = "Assinador Orvalis";

// Runs the agent until it is asked to end; returns the process's exit code.
int Executar();

}  // namespace orvalis::app
