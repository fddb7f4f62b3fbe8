#include "platform/configwindow/configwindow.hpp"

namespace orvalis::platform::configwindow {

namespace {

// No embedded browser in this build: the caller falls back to the default browser.
class Sistema final : public Api {
 public:
  std::unique_ptr<Visao> Criar(const Configuracao&) override { return nullptr; }
};

}  // namespace

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

bool EhProcessoJanela(int, char**) { return false; }

int ProcessoJanela(int, char**) { return 1; }

}  // namespace orvalis::platform::configwindow
