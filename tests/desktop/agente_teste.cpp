// The agent with two knobs for the desktop tests, read from the environment:
// the update manifest's address and the roots that sign it, and the
// certificate monitor's interval. The agent itself has neither.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "app/inicializacao.hpp"
#include "platform/configwindow/configwindow.hpp"

int main(int argc, char** argv) {
  if (orvalis::platform::configwindow::EhProcessoJanela(argc, argv)) {
    return orvalis::platform::configwindow::ProcessoJanela(argc, argv);
  }
  orvalis::app::Ajustes a;
  if (const char* url = std::getenv("ORVALIS_TESTE_URL_MANIFESTO")) {
    orvalis::update::Contexto c = orvalis::update::contextoPadrao();
    c.urlManifesto = url;
    if (const char* ca = std::getenv("ORVALIS_TESTE_CA")) c.opcoes.arquivoCA = ca;
    a.atualizacao = std::move(c);
  }
  if (const char* ms = std::getenv("ORVALIS_TESTE_INTERVALO_MONITOR_MS")) {
    long v = 0;
    const std::string_view t(ms);
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc() && v > 0) {
      a.intervaloMonitor = std::chrono::milliseconds(v);
    }
  }
  return orvalis::app::Executar(a);
}
