// One window of the embedded-browser facility, for tests/desktop/configwindow_test.py.
//
//   configwindow_demo <title> <url> <data folder>
//
// Prints "janela" once the window exists (or "sem visao" when none can be
// made here), "fechada" when the user has closed it, then ends.
#include <glib.h>

#include <cstdio>
#include <thread>

#include "platform/configwindow/configwindow.hpp"
#include "platform/winui/laco_principal_linux.hpp"

namespace {

namespace laco = orvalis::platform::laco;
namespace configwindow = orvalis::platform::configwindow;

char** argumentos = nullptr;
std::thread tarefa;

void janela() {
  configwindow::Configuracao c;
  c.titulo = argumentos[1];
  c.pastaDados = argumentos[3];
  if (auto v = configwindow::DoSistema().Criar(c)) {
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
  if (configwindow::EhProcessoJanela(argc, argv)) return configwindow::ProcessoJanela(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "uso: configwindow_demo <título> <url> <pasta de dados>\n");
    return 2;
  }
  argumentos = argv;
  laco::RegistrarLinhaPrincipal();
  // Asked for from another thread once the loop runs, as the agent does.
  g_idle_add_once([](gpointer) { tarefa = std::thread(janela); }, nullptr);
  laco::rodar();
  tarefa.join();
  return 0;
}
