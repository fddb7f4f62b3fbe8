// One window of the embedded-browser facility, for tests/desktop/navegador_test.py.
//
//   navegador_demo <title> <url> <data folder>
//
// Prints "janela" once the window exists (or "sem visao" when none can be
// made here), "fechada" when the user has closed it, then ends.
#include <glib.h>

#include <cstdio>
#include <thread>

#include "platform/winui/laco_principal_linux.hpp"
#include "platform/configwindow/navegador.hpp"

namespace {

namespace laco = orvalis::platform::laco;
namespace navegador = orvalis::platform::navegador;

char** argumentos = nullptr;
std::thread tarefa;

void janela() {
  navegador::Configuracao c;
  c.titulo = argumentos[1];
  c.pastaDados = argumentos[3];
  if (auto v = navegador::Criar(c)) {
    std::printf("janela\n");
    std::fflush(stdout);
    v->Navegar(argumentos[2]);
    v->Executar();
    v->Destruir();
    std::printf("fechada\n");
  } else {
    std::printf("sem visao\n");
  }
  std::fflush(stdout);
  laco::encerrar();
}

}  // namespace

int main(int argc, char** argv) {
  if (navegador::EhProcessoJanela(argc, argv)) return navegador::ProcessoJanela(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "uso: navegador_demo <título> <url> <pasta de dados>\n");
    return 2;
  }
  argumentos = argv;
  laco::registrarLinhaPrincipal();
  // Asked for from another thread once the loop runs, as the agent does.
  g_idle_add_once([](gpointer) { tarefa = std::thread(janela); }, nullptr);
  laco::rodar();
  tarefa.join();
  return 0;
}
