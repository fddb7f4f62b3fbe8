#include "platform/configwindow/navegador.hpp"

namespace orvalis::platform::navegador {

// No embedded browser in this build: the caller falls back to the default browser.
std::unique_ptr<Visao> Criar(const Configuracao&) { return nullptr; }

bool EhProcessoJanela(int, char**) { return false; }

int ProcessoJanela(int, char**) { return 1; }

}  // namespace orvalis::platform::navegador
