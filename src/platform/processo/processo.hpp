// The running executable and the processes it starts.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/erro.hpp"

namespace orvalis::platform {

// Absolute path of the running executable, symbolic links resolved.
core::Resultado<std::string> caminhoExecutavel();

// The calling process's identifier.
std::uint32_t IdProcessoAtual();

// One variable that a started process gets on top of this process's environment.
struct VariavelDeAmbiente {
  std::string nome;
  std::string valor;
};

// Starts `programa` as a new process with no arguments, `pasta` as its working
// folder and this process's environment with `extras` added (replacing any
// variable of the same name), and returns without waiting for it. The new
// process inherits the standard input, output and error and no other
// descriptor or handle, and starts with every signal at its default and none
// blocked. A failure to start ("fork/exec programa: motivo") is returned.
core::Resultado<void> iniciarProcesso(const std::string& programa, const std::string& pasta,
                                      std::span<const VariavelDeAmbiente> extras = {});

}  // namespace orvalis::platform

namespace orvalis::platform::processo {

// The executable's path and the start of a program, for the code above the
// layer that tests give a fake (the self-update's swap and restart). Any
// thread (fakes for tests must allow the same).
class Api {
 public:
  virtual ~Api() = default;
  // platform::caminhoExecutavel.
  virtual core::Resultado<std::string> CaminhoExecutavel() = 0;
  // platform::iniciarProcesso.
  virtual core::Resultado<void> IniciarProcesso(const std::string& programa,
                                                const std::string& pasta,
                                                std::span<const VariavelDeAmbiente> extras) = 0;
};

// The system's; lives as long as the process.
Api& DoSistema();

}  // namespace orvalis::platform::processo
