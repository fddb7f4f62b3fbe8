#include "autostart/autostart.hpp"

#include "platform/autostart/autostart.hpp"

namespace orvalis::autostart {

core::Resultado<void> Habilitar() { return platform::autostart::habilitar(); }
core::Resultado<void> Desabilitar() { return platform::autostart::desabilitar(); }
bool EstaHabilitado() { return platform::autostart::estaHabilitado(); }
void LimparRestos() { platform::autostart::limparRestos(); }

Operacoes DoSistema() { return {&Habilitar, &Desabilitar, &EstaHabilitado, &LimparRestos}; }

void Alinhar(bool desejado, const Operacoes& ops) {
  if (ops.LimparRestos) ops.LimparRestos();
  if (ops.EstaHabilitado() == desejado) return;
  (void)(desejado ? ops.Habilitar() : ops.Desabilitar());
}

}  // namespace orvalis::autostart
