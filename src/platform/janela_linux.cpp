#include "platform/gtk_linux.hpp"
#include "platform/janela.hpp"
#include "platform/laco_principal_linux.hpp"

namespace orvalis::platform {

void trazerParaFrente(JanelaNativa janela) {
  if (janela == 0) return;
  // GTK calls belong to the main thread; the caller does not wait.
  laco::postar([janela] {
    const gtk::Funcoes* g = gtk::Carregar();
    if (g == nullptr) return;
    GtkWindow* w = reinterpret_cast<GtkWindow*>(janela);
    g->window_deiconify(w);
    g->window_present(w);
  });
}

}  // namespace orvalis::platform
