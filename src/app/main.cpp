#include "app/inicializacao.hpp"
#include "platform/base/memoria.hpp"
#include "platform/configwindow/navegador.hpp"

int main(int argc, char** argv) {
  orvalis::platform::AlocarGLibPeloMalloc(argv);
  // The configuration window's own process (Linux).
  if (orvalis::platform::navegador::EhProcessoJanela(argc, argv)) {
    return orvalis::platform::navegador::ProcessoJanela(argc, argv);
  }
  return orvalis::app::Executar();
}
