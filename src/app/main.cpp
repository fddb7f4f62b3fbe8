#include "app/inicializacao.hpp"
#include "platform/base/memoria.hpp"
#include "platform/configwindow/configwindow.hpp"

int main(int argc, char** argv) {
  orvalis::platform::AlocarGLibPeloMalloc(argv);
  // The configuration window's own process (Linux).
  if (orvalis::platform::configwindow::EhProcessoJanela(argc, argv)) {
    return orvalis::platform::configwindow::ProcessoJanela(argc, argv);
  }
  return orvalis::app::Executar();
}
