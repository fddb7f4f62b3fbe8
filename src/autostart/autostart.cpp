#include "autostart/autostart.hpp"

namespace orvalis::autostart {

void Alinhar(bool desejado, platform::autostart::Api& registro) {
  registro.LimparRestos();
  if (registro.EstaHabilitado() == desejado) return;
  (void)(desejado ? registro.Habilitar() : registro.Desabilitar());
}

}  // namespace orvalis::autostart
