// Whether the agent starts when the user signs in: the operations that the
// start-up, the configuration route and the tray use, over the platform's
// registration (platform/autostart/autostart.hpp says what each system keeps). No state
// and no lock; any thread may call them.
#pragma once

#include <functional>

#include "core/erro.hpp"

namespace orvalis::autostart {

// Registers the running executable to start at sign-in, replacing an earlier
// registration. Errors: "localizar caminho do executável: …", "abrir chave de
// inicialização automática: …", or the system's own for a failed write.
core::Resultado<void> Habilitar();
// Removes the registration; success also when there is none. Errors: "abrir
// chave de inicialização automática: …", "remover entrada de inicialização
// automática: …".
core::Resultado<void> Desabilitar();
// Whether a registration counts as present, whichever program it names.
bool EstaHabilitado();
// Removes what a write cut short by a crash left behind; failures are ignored.
void LimparRestos();

// The operations as values, so that their callers can be given a fake.
struct Operacoes {
  std::function<core::Resultado<void>()> Habilitar;
  std::function<core::Resultado<void>()> Desabilitar;
  std::function<bool()> EstaHabilitado;
  std::function<void()> LimparRestos;  // may be empty
};

// The system's operations above.
Operacoes DoSistema();

// Brings the registration in line with the setting `desejado`, never the
// reverse, after clearing what an earlier process's crash left. A failure
// leaves the registration as it was and is not reported: the next start tries
// again.
void Alinhar(bool desejado, const Operacoes& ops);

}  // namespace orvalis::autostart
